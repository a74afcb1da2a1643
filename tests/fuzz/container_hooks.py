"""Objects whose Python methods change the containers around them while the
module converts an argument (tests/fuzz/argument_fuzz.py's hook kinds and
tests/python/test_container_hooks.py). The argument fuzzer defines this text
in a case's namespace, and in a reproducer, as it is.

    wired([hooked("list", [1, 2], "__len__", "clear", "parent"), 3])

is a list whose first element, a list subclass, clears the outer list the
first time its __len__ runs. `hooked(kind, inner, method, action, target)`
makes the object: kind "list" (a list subclass), "seq" (a sequence with
__len__ and __getitem__ only, iterated through __getitem__), "dict" (a dict
subclass), "mapping" (a collections.abc.Mapping), "str" (a str subclass),
"int" (an object with __index__ and __int__), "float" (with __float__) or
"path" (an os.PathLike), holding `inner`. The first call of `method` fires
the hook; `action` is "clear", "extend" (a thousand more items, so that a
list moves its item array), "reorder" (reversed), "drop" (the branch that
holds the object is removed from the target), a function to call (a call
back into the module), or one that raises instead (RAISING): "interrupt"
(KeyboardInterrupt), "exit" (SystemExit), "error" (ValueError) or "signal"
(the hook sets off SIGALRM and runs Python code until the handler, which
raises HookSignal, has run); `target` is "self" (the object's own items),
"parent" (the nearest list or dict above it), "top" (the outermost one) or
"globals" (every list and dict bound to an upper-case name of the
namespace, such as a vocabulary the call's other arguments name); a raising
action ignores it. `wired(value)` arms the hooks inside `value` and returns
it; until then nothing fires. FIRED lists the hooks that fired ("kind.method
action") and RAISED the exceptions they raised (or let through from a call
back into the module), in order: the caller must get the last one as
itself.

A hook keeps only the outermost container: the objects between it and its
target are freed as soon as the action drops them.

    once(["a", "b"], "iter")

is a sequence that can be read once: mode "iter" (OnceReader) serves its
items from one generator, through __iter__ or __getitem__ in order, so that
a second read finds nothing; mode "raises" (OnceSeq) has __len__ and
__getitem__ only and raises OnceError when it is read again. ONCE lists
every one made, each with the reads it saw.
"""

import collections.abc
import signal
import time


class HookSignal(Exception):
    """Raised by the SIGALRM handler of a "signal" hook."""


# The raising actions and what each raises.
RAISING = {"interrupt": KeyboardInterrupt, "exit": SystemExit, "error": ValueError,
           "signal": HookSignal}
FIRED = []
RAISED = []


def raise_from_hook(action, where):
    """Raises the exception of a raising action; for "signal", from the
    handler of a SIGALRM set off here, while Python code runs."""
    if action != "signal":
        error = RAISING[action](f"raised by {where}")
        RAISED.append(error)
        raise error

    def handler(signum, frame):
        error = HookSignal(f"SIGALRM during {where}")
        RAISED.append(error)
        raise error

    previous = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.001)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            pass
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)


class Hook:
    def __init__(self, method, action, target):
        self.method, self.action, self.target = method, action, target
        self.root, self.armed = None, False

    def fire(self, carrier, method):
        if not self.armed or method != self.method:
            return
        self.armed = False
        root, self.root = self.root, None
        action = self.action if isinstance(self.action, str) else "call"
        FIRED.append(f"{type(carrier).__name__}.{method} {action}")
        if action in RAISING:
            raise_from_hook(action, f"{type(carrier).__name__}.{method}")
        if callable(self.action):
            try:
                self.action()
            except BaseException as error:
                # What the call back into the module raised leaves the hook
                # as the hook's own exception.
                RAISED.append(error)
                raise
            return
        for container, branch in hook_targets(root, carrier, self.target):
            change(container, self.action, branch)


def storage(node):
    """The list or dict that holds a node's items, or None."""
    if isinstance(node, (HookSeq, HookMapping, OnceSeq)):
        return node.data
    if isinstance(node, (list, dict)):
        return node
    return None


def node_items(node):
    """A node's items (a dict's keys and values), read without running any
    hooked method."""
    data = storage(node)
    if isinstance(data, dict):
        return [x for pair in dict.items(data) for x in pair]
    if isinstance(data, list):
        return list(list.__iter__(data))
    if type(node) is tuple:
        return list(node)
    if isinstance(node, HookPath):
        return [node.inner]
    return []


def path_to(root, carrier):
    """[(container, item)] from the root down to the carrier: each list or
    dict on the way with its item that leads to (or is) the carrier."""
    if root is carrier:
        return []
    stack = [(root, [])]
    seen = set()
    while stack:
        node, path = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        for item in node_items(node):
            step = path + ([(storage(node), item)] if storage(node) is not None else [])
            if item is carrier:
                return step
            stack.append((item, step))
    return None


def hook_targets(root, carrier, target):
    if target == "globals":
        own = (HOOK_KINDS, RAISING, FIRED, RAISED, ONCE)
        return [(value, None) for name, value in list(globals().items())
                if name.isupper() and type(value) in (list, dict)
                and not any(value is mine for mine in own)]
    if target == "self":
        data = storage(carrier)
        return [] if data is None else [(data, None)]
    path = path_to(root, carrier) or []
    if target == "top":
        path = path[:1]
    elif target == "parent":
        path = path[-1:]
    if not path:
        data = storage(carrier)
        return [] if data is None else [(data, None)]
    # The outermost container's item holds the carrier; within its parent,
    # the carrier itself.
    return path


def change(container, action, branch):
    if isinstance(container, list):
        if action == "clear":
            list.clear(container)
        elif action == "extend":
            filler = next((x for x in list.__iter__(container) if x is not branch), None)
            list.extend(container, [filler] * 1000)
        elif action == "reorder":
            list.reverse(container)
        elif action == "drop" and branch is not None:
            for index, item in enumerate(list.__iter__(container)):
                if item is branch:
                    del container[index]
                    break
        return
    items = list(dict.items(container))
    if action == "clear":
        dict.clear(container)
    elif action == "extend":
        filler = next((v for k, v in items if branch is not k and branch is not v), None)
        dict.update(container, {f"extra{i}": filler for i in range(1000)})
    elif action == "reorder":
        dict.clear(container)
        dict.update(container, reversed(items))
    elif action == "drop" and branch is not None:
        for key, value in items:
            if branch is key or branch is value:
                del container[key]
                break


def hooking(base, methods, data=None):
    """Members whose methods fire the object's hook, then do what `base`'s
    do, on the object itself or on its attribute `data`."""
    def member(name):
        # int() runs __int__ where an index would run __index__: one hook.
        fired = "__index__" if name == "__int__" else name

        def method(self, *args):
            self._hook.fire(self, fired)
            return getattr(base, name)(getattr(self, data) if data else self, *args)
        return method
    return {name: member(name) for name in methods}


def holding(data):
    def __init__(self, value):
        setattr(self, data, value)
    return {"__init__": __init__}


CONTAINER = ("__len__", "__getitem__", "__iter__")
HookList = type("HookList", (list,), hooking(list, CONTAINER))
HookSeq = type("HookSeq", (), {**holding("data"), **hooking(list, CONTAINER[:2], "data")})
HookDict = type("HookDict", (dict,), hooking(dict, CONTAINER))
HookMapping = type("HookMapping", (collections.abc.Mapping,),
                   {**holding("data"), **hooking(dict, CONTAINER, "data")})
HookStr = type("HookStr", (str,), hooking(str, (*CONTAINER, "__eq__", "__hash__")))
HookInt = type("HookInt", (), {**holding("value"),
                               **hooking(int, ("__index__", "__int__", "__eq__", "__hash__"),
                                         "value")})
HookFloat = type("HookFloat", (), {**holding("value"), **hooking(float, ("__float__",), "value")})


class HookPath:
    def __init__(self, inner):
        self.inner = inner

    def __fspath__(self):
        self._hook.fire(self, "__fspath__")
        return self.inner


HOOK_KINDS = {"list": HookList, "seq": HookSeq, "dict": HookDict, "mapping": HookMapping,
              "str": HookStr, "int": HookInt, "float": HookFloat, "path": HookPath}


def hooked(kind, inner, method, action="clear", target="parent"):
    carrier = HOOK_KINDS[kind](list(inner) if kind == "seq" else dict(inner)
                               if kind == "mapping" else inner)
    carrier._hook = Hook(method, action, target)
    return carrier


class OnceError(Exception):
    """A one-shot sequence read again."""


ONCE = []


class OnceSeq:
    """A sequence that can be read once, through __len__ and __getitem__
    only (see once()). `reads` counts the reads begun (an __iter__ call, or
    __getitem__ of the first item) and `lengths` the __len__ calls; `size`
    is its length, told without a read."""

    def __init__(self, items, mode):
        self.data, self.mode = list(items), mode
        self.size, self.reads, self.lengths, self.position = len(self.data), 0, 0, 0
        self.source = iter(self.data)
        ONCE.append(self)

    def __len__(self):
        self.lengths += 1
        if self.mode == "raises" and self.lengths > 1:
            raise OnceError("__len__ called again")
        return self.size - self.position if self.mode == "iter" else self.size

    def __getitem__(self, index):
        if index == 0:
            self.reads += 1
            if self.mode == "raises" and self.reads > 1:
                raise OnceError("read again")
        if self.mode == "raises":
            return self.data[index]
        if index != self.position:
            raise IndexError(index)
        self.position += 1
        return next(self.source)


class OnceReader(OnceSeq):
    """The "iter" mode: a reader whose items come from one generator."""

    def __iter__(self):
        self.reads += 1
        return self._iterate()

    def _iterate(self):
        for item in self.source:
            self.position += 1
            yield item


def once(items, mode):
    return (OnceReader if mode == "iter" else OnceSeq)(items, mode)


def wired(value):
    stack, seen = [value], set()
    while stack:
        node = stack.pop()
        if id(node) in seen:
            continue
        seen.add(id(node))
        hook = getattr(node, "_hook", None) if type(node) in HOOK_KINDS.values() else None
        if hook is not None:
            hook.root, hook.armed = value, True
        stack.extend(node_items(node))
    return value
