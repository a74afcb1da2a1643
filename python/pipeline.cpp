// The pipeline and its processors as Python classes. Every call that computes
// or loads converts its arguments with the interpreter lock held, releases
// the lock for the library call only and builds its result after taking the
// lock back; properties and representations keep the lock. The documents a
// run is given are held by it meanwhile (DocumentsHeld). Their objects,
// which may own a transformer encoder, are destroyed without the lock
// (destroyed_without_lock).
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/shared_ptr.h>

#include "lintara/document.hpp"
#include "lintara/pipeline.hpp"
#include "lintara/processor.hpp"
#include "lintara/tree.hpp"
#include "python/bindings.hpp"
#include "python/pipeline.hpp"
#include "runtime/families.hpp"

namespace lintara::detail {
namespace {

using namespace nb::literals;

constexpr const char* kDefaultProcessors = "tokenize,mwt,pos,lemma,depparse";

std::string_view trim_space(std::string_view item) {
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!item.empty() && space(item.front())) item.remove_prefix(1);
    while (!item.empty() && space(item.back())) item.remove_suffix(1);
    return item;
}

// None: no processors. A str: comma-separated names, each trimmed of
// surrounding white space, empty items dropped. Anything else: a sequence of
// str.
std::vector<std::string> processor_names(nb::handle processors) {
    if (processors.is_none()) return {};
    if (!PyUnicode_Check(processors.ptr())) {
        return utf8_texts(processors, "processors must be None, a string or a sequence of strings");
    }
    const std::string text = utf8_text(processors);
    std::vector<std::string> names;
    std::string_view rest = text;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view item = trim_space(rest.substr(0, comma));
        if (!item.empty()) names.emplace_back(item);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return names;
}

// A package mapping's items in the order the mapping yields them; the first
// value of a repeated key wins. What the mapping's own methods raise
// propagates.
std::map<std::string, std::string> package_map(nb::handle package) {
    constexpr const char* kNotStrings =
        "package mapping processor names and package names must be strings";
    PyObject* const items = run_python([&] { return PyMapping_Items(package.ptr()); });
    if (items == nullptr) nb::raise_python_error();
    // The items may be objects the mapping made for this call alone.
    const released_reference item_list(items);
    std::map<std::string, std::string> packages;
    for (nb::handle item : nb::handle(items)) {
        if (!PyTuple_Check(item.ptr()) || PyTuple_GET_SIZE(item.ptr()) != 2) {
            throw nb::type_error(kNotStrings);
        }
        std::optional<std::string> key = utf8_of(PyTuple_GET_ITEM(item.ptr(), 0));
        std::optional<std::string> value = utf8_of(PyTuple_GET_ITEM(item.ptr(), 1));
        if (!key || !value) throw nb::type_error(kNotStrings);
        packages.emplace(std::move(*key), std::move(*value));
    }
    return packages;
}

// Whether the package is a collections.abc.Mapping (which may run the
// object's own __class__ or the ABC's subclass hooks).
bool is_mapping(nb::handle package) {
    const nb::object abc = python_result([] { return PyImport_ImportModule("collections.abc"); });
    const nb::object mapping = abc.attr("Mapping");
    const int found = run_python([&] { return PyObject_IsInstance(package.ptr(), mapping.ptr()); });
    if (found < 0) nb::raise_python_error();
    return found != 0;
}

// Reading the arguments runs Python code, and the pipeline loads without the
// lock, as loading_init does: the instance is claimed all along (Claimed).
void construct_pipeline(Claimed<Pipeline> self, std::string lang,
                        nb::handle processors, nb::handle package,
                        std::optional<std::filesystem::path> model_dir,
                        std::string resources_version, bool verify_model_checksums,
                        std::vector<std::string> langid_lang_subset) {
    std::vector<std::string> names = processor_names(processors);
    // `packages`: one package name, or a map of processors to theirs.
    const auto construct = [&](auto packages) {
        const InterruptibleRelease released;
        self.make(std::move(lang), std::move(names), std::move(packages), std::move(model_dir),
                  std::move(resources_version), verify_model_checksums,
                  std::move(langid_lang_subset));
    };
    if (PyUnicode_Check(package.ptr())) return construct(utf8_text(package));
    if (!is_mapping(package)) {
        throw nb::type_error(
            "package must be a string or mapping from processor names to package names");
    }
    construct(package_map(package));
}

nb::object pipeline_package(const Pipeline& pipeline) {
    if (!pipeline.package_is_mapping()) {
        return new_str(pipeline.package());
    }
    result_dict packages;
    for (const auto& [processor, package] : pipeline.processor_packages()) {
        packages.set(new_str(processor), new_str(package));
    }
    return std::move(packages).finish();
}

std::string processor_repr(const Processor& processor) {
    return "<" + processor.name() + " processor implemented=" +
           (processor.implemented() ? "True>" : "False>");
}

void bind_processor_base(nb::module_& m) {
    const auto run = [](const Processor& processor, Document document) {
        return run_holding(document, [&] { return processor.process(std::move(document)); });
    };
    nb::class_<Processor>(m, "Processor")
        .def_prop_ro("name", &Processor::name)
        .def_prop_ro("requires", &Processor::requirements)
        .def_prop_ro("provides", &Processor::provides)
        .def_prop_ro("module", &Processor::module)
        .def_prop_ro("implemented", &Processor::implemented)
        .def("process", run)
        .def("__call__", run)
        .def("bulk_process",
             [](const Processor& processor, std::vector<Document> documents) {
                 return run_holding(documents, [&] {
                     return processor.process_bulk(std::move(documents));
                 });
             })
        .def("__repr__", &processor_repr);
}

// The direct operations of each processor class; a class without any gets
// the template.
template <class P>
void bind_operations(nb::class_<P, Processor>&) {}

void bind_operations(nb::class_<LangIDProcessor, Processor>& cls) {
    cls.def_prop_ro("lang_subset", &LangIDProcessor::language_subset)
        .def("identify", &LangIDProcessor::identify, released())
        .def("identify_many", &LangIDProcessor::identify_many, released());
}

void bind_operations(nb::class_<TokenizeProcessor, Processor>& cls) {
    cls.def("predict_labels", &TokenizeProcessor::predict_labels, released());
}

void bind_operations(nb::class_<MWTProcessor, Processor>& cls) {
    cls.def("expand", &MWTProcessor::expand, released());
}

void bind_operations(nb::class_<LemmaProcessor, Processor>& cls) {
    cls.def("lemmatize", &LemmaProcessor::lemmatize, "word"_a, "pos"_a = nb::none(), released());
}

void bind_operations(nb::class_<NERProcessor, Processor>& cls) {
    cls.def("tag", &NERProcessor::tag, "tokens"_a, released());
}

void bind_operations(nb::class_<SentimentProcessor, Processor>& cls) {
    cls.def("classify", &SentimentProcessor::classify, "tokens"_a, released())
        .def(
            "classify_many",
            [](const SentimentProcessor& processor,
               const std::vector<std::vector<std::string>>& sentences, std::uint64_t batch_size) {
                return processor.classify_many(sentences, static_cast<std::size_t>(batch_size));
            },
            "sentences"_a, "batch_size"_a = 5000, released());
}

void bind_operations(nb::class_<ConstituencyProcessor, Processor>& cls) {
    cls.def_prop_ro("uses_xpos", &ConstituencyProcessor::uses_xpos)
        .def("parse", &ConstituencyProcessor::parse, "words"_a, "tags"_a, released())
        .def("parse_many", &ConstituencyProcessor::parse_many, "sentences"_a, "tags"_a,
             released());
}

void bind_operations(nb::class_<CorefProcessor, Processor>& cls) {
    cls.def_prop_ro("predicts_singletons", &CorefProcessor::predicts_singletons)
        .def_prop_ro("predicts_zero_anaphora", &CorefProcessor::predicts_zero_anaphora);
}

void bind_operations(nb::class_<MorphSegProcessor, Processor>& cls) {
    cls.def("segment", &MorphSegProcessor::segment, "word"_a, released())
        .def("segment_many", &MorphSegProcessor::segment_many, "words"_a, released());
}

// Every processor family's class: its two constructors (language
// identification's loading one also takes the language subset), bundle_path
// and its direct operations.
void bind_processor_classes(nb::module_& m) {
    for_each_processor_family([&](const auto& row) {
        using P = typename std::remove_cvref_t<decltype(row)>::ProcessorClass;
        nb::class_<P, Processor> cls(m, row.processor.class_name.data());
        cls.def(claimed_init<>());
        if constexpr (std::is_constructible_v<P, std::filesystem::path, bool,
                                              std::vector<std::string>>) {
            cls.def(loading_init<std::filesystem::path, bool, std::vector<std::string>>(),
                    "model_path"_a, "verify_checksums"_a = false, "lang_subset"_a = nb::list());
        } else {
            cls.def(loading_init<std::filesystem::path, bool>(), "model_path"_a,
                    "verify_checksums"_a = false);
        }
        cls.def_prop_ro("bundle_path", [](const P& processor) { return processor.bundle_path(); });
        bind_operations(cls);
        destroyed_without_lock(cls);
    });
}

// A pipeline run's input, read once: a str, a Document, or a sequence
// (read once, into a tuple the module owns) of str or of Documents; the
// sequence forms alone when `single` is false. Anything else, a mixed
// sequence included, raises TypeError.
struct RunInput {
    std::optional<std::string> text;
    std::optional<Document> document;
    std::vector<std::string> texts;
    std::vector<Document> documents;
    bool of_documents = false;
};

[[noreturn]] void refuse_run_input(const char* name, nb::handle input, bool single) {
    const std::string expected = single ? "a str, a Document, or a sequence of str or of Document"
                                        : "a sequence of str or of Document";
    throw nb::type_error((std::string(name) + "(): incompatible function arguments: expected " +
                          expected + ", got " + Py_TYPE(input.ptr())->tp_name)
                             .c_str());
}

// A Document as the binding layer converts an argument (bound_object): an
// initialised instance of the class or of a subclass; None, an instance that
// was never initialised and any other object give nothing.
std::optional<Document> document_of(nb::handle object) {
    const Document* const document = nb::detail::bound_object<Document>(object);
    if (document == nullptr) return std::nullopt;
    return *document;
}

RunInput read_run_input(nb::handle input, bool single, const char* name) {
    RunInput read;
    if (single && PyUnicode_Check(input.ptr())) {
        std::optional<std::string> text = utf8_of(input.ptr());
        if (!text) refuse_run_input(name, input, single);
        read.text = std::move(text);
        return read;
    }
    if (single) {
        read.document = document_of(input);
        if (read.document) return read;
    }
    std::optional<std::vector<nb::object>> converted_items =
        convert_value<std::vector<nb::object>>(input);
    if (!converted_items) refuse_run_input(name, input, single);
    const released_objects held(std::move(*converted_items));
    const std::vector<nb::object>& items = held.objects;
    // A sequence whose first item is a str is one of str; any other, one of
    // Documents. Every item converts as its form's conversion takes it.
    read.of_documents = !items.empty() && !PyUnicode_Check(items.front().ptr());
    if (read.of_documents) {
        read.documents.reserve(items.size());
        for (const nb::object& item : items) {
            std::optional<Document> document = document_of(item);
            if (!document) refuse_run_input(name, input, single);
            read.documents.push_back(std::move(*document));
        }
    } else {
        read.texts.reserve(items.size());
        for (const nb::object& item : items) {
            std::optional<std::string> text = utf8_of(item.ptr());
            if (!text) refuse_run_input(name, input, single);
            read.texts.push_back(std::move(*text));
        }
    }
    return read;
}

nb::object run_pipeline(const Pipeline& pipeline, nb::handle input, bool single,
                        const char* name) {
    RunInput read = read_run_input(input, single, name);
    if (read.text) {
        std::optional<Document> result;
        {
            const InterruptibleRelease released;
            result.emplace(pipeline.process(std::move(*read.text)));
        }
        return nb::cast(std::move(*result));
    }
    if (read.document) {
        Document result = run_holding(*read.document,
                                      [&] { return pipeline.process(std::move(*read.document)); });
        return nb::cast(std::move(result));
    }
    std::vector<Document> results;
    if (read.of_documents) {
        results = run_holding(read.documents,
                              [&] { return pipeline.process_bulk(std::move(read.documents)); });
    } else {
        const InterruptibleRelease released;
        results = pipeline.process_bulk(std::move(read.texts));
    }
    return nb::cast(std::move(results));
}

void bind_pipeline_class(nb::module_& m) {
    nb::class_<Pipeline> cls(m, "Pipeline");
    cls.def(constructor(&construct_pipeline), "lang"_a, "processors"_a.none() = kDefaultProcessors,
            "package"_a.none() = "default", "model_dir"_a.none() = nb::none(), "resources_version"_a = "1.14.0",
            "verify_model_checksums"_a = false, "langid_lang_subset"_a = nb::list())
        .def_prop_ro("lang", &Pipeline::language)
        .def_prop_ro("package", &pipeline_package)
        .def_prop_ro("model_dir", &Pipeline::model_dir)
        .def_prop_ro("resources_version", &Pipeline::resources_version)
        .def_prop_ro("processors", &Pipeline::processors);
    // One function per name, which reads its argument once and tells the
    // forms apart itself, in the order str, Document, sequence of str,
    // sequence of Documents.
    struct RunMethod {
        const char* name;
        bool single;
        const char* signature;
    };
    static constexpr RunMethod kRunMethods[] = {
        {"process", true,
         "def process(self, arg: str | Document | collections.abc.Sequence[str] | "
         "collections.abc.Sequence[Document], /) -> Document | list[Document]"},
        {"__call__", true,
         "def __call__(self, arg: str | Document | collections.abc.Sequence[str] | "
         "collections.abc.Sequence[Document], /) -> Document | list[Document]"},
        {"bulk_process", false,
         "def bulk_process(self, arg: collections.abc.Sequence[str] | "
         "collections.abc.Sequence[Document], /) -> list[Document]"},
        {"process_many", false,
         "def process_many(self, arg: collections.abc.Sequence[str] | "
         "collections.abc.Sequence[Document], /) -> list[Document]"},
    };
    for (const RunMethod& method : kRunMethods) {
        cls.def(
            method.name,
            [method](const Pipeline& pipeline, nb::handle input) {
                return run_pipeline(pipeline, input, method.single, method.name);
            },
            nb::sig(method.signature));
    }
    cls.def("__repr__", [](const Pipeline& pipeline) {
        return "<Pipeline lang=" + pipeline.language() +
               " processors=" + std::to_string(pipeline.processors().size()) + ">";
    });
    destroyed_without_lock(cls);
}

nb::dict specs_to_python() {
    result_dict specs;
    for (const ProcessorSpec& spec : processor_specs()) {
        result_dict entry;
        entry.set("requires", spec.requirements);
        entry.set("provides", spec.provides);
        entry.set("module", spec.module);
        // What this build can actually load and run.
        entry.set("implemented", has_native_plan(spec.name));
        specs.set(new_str(spec.name), std::move(entry).finish());
    }
    return std::move(specs).finish();
}

}  // namespace

void register_pipeline(nb::module_& m) {
    bind_processor_base(m);
    bind_processor_classes(m);
    bind_pipeline_class(m);
    m.def("processor_specs", &specs_to_python);
}

}  // namespace lintara::detail
