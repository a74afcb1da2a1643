"""Instances of the module's classes that were never initialised, given to
every entry point and slot that takes an instance of their class, and used
as `self` of every method and property, in a process of its own (run by
test_uninitialised_instances.py, which a crash fails):

    python -c "import uninitialised_instances; uninitialised_instances.main()"

An instance is uninitialised when it was made by the class's __new__ alone,
or by a subclass whose __init__ does not call the class's. Prints one JSON
object per case: the exception's class and whether the binding layer warned
that it met an uninitialised instance (which shows that the instance itself
was refused, not the call's arity or another argument)."""

import inspect
import json
import warnings

import _lintara as L



def uninitialised(cls, how):
    if how == "new":
        return cls.__new__(cls)
    subclass = type(f"Uninitialised{cls.__name__}", (cls,), {"__init__": lambda self: None})
    return subclass()


def good_objects():
    """Initialised objects of every class that a slot needs beside the
    uninitialised one."""
    doc = L.Document.from_dict([[{"id": 1, "text": "a", "ner": "S-PER", "head": 0,
                                  "deprel": "root"}]])
    doc.rebuild_entities()
    tree = L.ConstituencyTree("S", [L.ConstituencyTree("a")])
    doc.sentences[0].constituency = tree
    sentence = doc.sentences[0]
    return {
        "Document": doc, "Sentence": sentence, "Token": sentence.tokens[0],
        "Word": sentence.words[0], "Span": doc.ents[0], "ConstituencyTree": tree,
        "SentenceSequence": doc.sentences, "TokenSequence": sentence.tokens,
        "WordSequence": sentence.words, "SpanSequence": doc.ents, "TreeSequence": tree.children,
        "Pipeline": L.Pipeline("en", None),
    }


PROCESSORS = [name for name in dir(L) if name.endswith("Processor") and name != "Processor"]


def slot_calls(good):
    """class name -> [(slot, call(x))]: every entry point and slot that
    takes an instance of the class."""
    doc, pipeline = good["Document"], good["Pipeline"]
    slots = {
        "Document": [
            *[(f"Pipeline.{method}({form})", lambda x, method=method, wrap=wrap:
               getattr(pipeline, method)(wrap(x)))
              for method in ("__call__", "process", "bulk_process", "process_many")
              for form, wrap in (("doc", lambda x: x), ("[doc]", lambda x: [x]),
                                 ("(good, doc)", lambda x: (doc, x)))
              if form != "doc" or method in ("__call__", "process")],
            *[(f"{name}().{method}", lambda x, name=name, method=method, wrap=wrap:
               getattr(getattr(L, name)(), method)(wrap(x)))
              for name in PROCESSORS
              for method, wrap in (("process", lambda x: x), ("__call__", lambda x: x),
                                   ("bulk_process", lambda x: [doc, x]))],
            ("Document.__eq__", lambda x: doc == x),
        ],
        "ConstituencyTree": [
            ("ConstituencyTree(label, children)", lambda x: L.ConstituencyTree("S", [x])),
            ("ConstituencyTree.__eq__", lambda x: good["ConstituencyTree"] == x),
            ("Sentence.constituency =", lambda x: setattr(good["Sentence"], "constituency", x)),
            ("x in TreeSequence", lambda x: x in good["TreeSequence"]),
        ],
        "CorefMention": [("CorefChain(mentions)", lambda x: L.CorefChain(0, [x], "a"))],
        "CorefChain": [
            ("CorefAttachment(chain)", lambda x: L.CorefAttachment(x, True, False, False)),
            ("Document.coref =", lambda x: setattr(doc, "coref", [x])),
        ],
    }
    for name, view in (("Sentence", "SentenceSequence"), ("Token", "TokenSequence"),
                       ("Word", "WordSequence"), ("Span", "SpanSequence")):
        slots[name] = [(f"{name}.__eq__", lambda x, name=name: good[name] == x),
                       (f"x in {view}", lambda x, view=view: x in good[view])]
    return slots


# Arguments that make a method's call valid but for its `self`.
ARGUMENTS = {
    "encode": (["a"],), "tokenize": ("a",), "encode_ids": ([0],), "resolve": (["a"], [0]),
    "parse": (["a"], ["b"]), "parse_many": ([["a"]], [["b"]]), "byte_offset": (0,),
    "__format__": ("",), "identify": ("a",), "identify_many": (["a"],), "lemmatize": ("a",),
    "expand": ("a",), "tensor": ("a",), "segment": ("a",), "segment_many": (["a"],),
    "tag": (["a"],), "classify": (["a"],), "classify_many": ([["a"]],),
    "predict_labels": ("a",), "process": ("a",), "__call__": ("a",), "bulk_process": ([],),
    "process_many": ([],), "__getitem__": (0,),
}
SPECIAL = {("TransformerEncoder", "tokenize"): (["a"],)}
# Property values that their setters take.
VALUES = {"head": 1, "sentiment": 1, "multi_ner": ["a"], "morphemes": ["a"],
          "manual_expansion": True, "constituency": None, "coref": [], "lang": "en"}


def member_calls(cls, good):
    """[(member, call(x))]: every method and property that the binding
    layer gives the class (inherited ones included), each with arguments
    valid for an initialised instance. (Static members, which take no
    instance, and the constructor are left out.)"""
    calls = []
    for name in sorted(dir(cls)):
        member = inspect.getattr_static(cls, name)
        kind = type(member).__name__
        if name == "__init__" or kind not in ("nb_method", "property"):
            continue
        if kind == "property":
            calls.append((f"{name} (get)", lambda x, name=name: getattr(x, name)))
            if member.fset is not None:
                value = VALUES.get(name, "a")
                calls.append((f"{name} (set)", lambda x, name=name, value=value:
                              setattr(x, name, value)))
            continue
        if name in ("__eq__", "__contains__"):
            element = {"__eq__": cls.__name__, "__contains__": cls.__name__[:-8]}[name]
            arguments = (good[element],) if element in good else None
            if arguments is None:
                continue
        else:
            arguments = SPECIAL.get((cls.__name__, name), ARGUMENTS.get(name, ()))
        calls.append((f"{name}()", lambda x, name=name, arguments=arguments:
                      getattr(type(x), name)(x, *arguments)))
        if name == "__getitem__":
            calls.append(("__getitem__(slice)", lambda x: type(x).__getitem__(x, slice(0, 1))))
    return calls


def bound_classes():
    return [getattr(L, name) for name in sorted(dir(L))
            if isinstance(getattr(L, name), type) and type(getattr(L, name)).__name__ == "nb_type"]


def cases():
    """[(case name, class, call(x))]."""
    good = good_objects()
    slots = slot_calls(good)
    table = []
    for cls in bound_classes():
        for slot, call in slots.get(cls.__name__, []):
            table.append((f"{cls.__name__} as {slot}", cls, call))
        for member, call in member_calls(cls, good):
            table.append((f"{cls.__name__} as self of {member}", cls, call))
    return table


def outcome(cls, how, call):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            call(uninitialised(cls, how))
            error = None
        except Exception as raised:  # noqa: BLE001 - the outcome is reported
            error = f"{type(raised).__name__}: {raised}"
    warned = any(issubclass(w.category, RuntimeWarning) and "uninitialized instance" in
                 str(w.message) for w in caught)
    return error, warned


def main():
    for name, cls, call in cases():
        for how in ("new", "subclass"):
            error, warned = outcome(cls, how, call)
            print(json.dumps({"case": f"{name} [{how}]", "error": error, "warned": warned}),
                  flush=True)
    print(json.dumps({"done": True}), flush=True)
