// The pipeline and its processors as Python classes. Every call that computes
// converts its arguments with the interpreter lock held, releases the lock for
// the library call only and builds its result after taking the lock back;
// construction, properties and representations keep the lock. The documents
// a run is given are held by it meanwhile (DocumentsHeld).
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
#include <nanobind/stl/filesystem.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/shared_ptr.h>
#include <nanobind/stl/string.h>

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

// The UTF-8 text of a str, or nothing for another object or a str that
// cannot be encoded (its encoding error is dropped).
std::optional<std::string> utf8_of(nb::handle object) {
    if (!PyUnicode_Check(object.ptr())) return std::nullopt;
    try {
        return utf8_text(object);
    } catch (const nb::python_error&) {
        return std::nullopt;
    }
}

// A package mapping's items in the order the mapping yields them; the first
// value of a repeated key wins.
std::map<std::string, std::string> package_map(nb::handle package) {
    constexpr const char* kNotStrings =
        "package mapping processor names and package names must be strings";
    PyObject* items = PyMapping_Items(package.ptr());
    if (items == nullptr) {
        PyErr_Clear();
        throw nb::type_error(kNotStrings);
    }
    const nb::list item_list = nb::steal<nb::list>(items);
    std::map<std::string, std::string> packages;
    for (nb::handle item : item_list) {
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

void construct_pipeline(Pipeline* self, std::string lang, nb::handle processors,
                        nb::handle package, std::optional<std::filesystem::path> model_dir,
                        std::string resources_version, bool verify_model_checksums,
                        std::vector<std::string> langid_lang_subset) {
    std::vector<std::string> names = processor_names(processors);
    if (PyUnicode_Check(package.ptr())) {
        std::string name = utf8_text(package);
        new (self) Pipeline(std::move(lang), std::move(names), std::move(name),
                            std::move(model_dir), std::move(resources_version),
                            verify_model_checksums, std::move(langid_lang_subset));
        return;
    }
    const nb::object mapping = nb::module_::import_("collections.abc").attr("Mapping");
    const int is_mapping = PyObject_IsInstance(package.ptr(), mapping.ptr());
    if (is_mapping < 0) throw nb::python_error();
    if (is_mapping == 0) {
        throw nb::type_error(
            "package must be a string or mapping from processor names to package names");
    }
    new (self) Pipeline(std::move(lang), std::move(names), package_map(package),
                        std::move(model_dir), std::move(resources_version),
                        verify_model_checksums, std::move(langid_lang_subset));
}

nb::object pipeline_package(const Pipeline& pipeline) {
    if (!pipeline.package_is_mapping()) {
        return nb::str(pipeline.package().data(), pipeline.package().size());
    }
    nb::dict packages;
    for (const auto& [processor, package] : pipeline.processor_packages()) {
        packages[nb::str(processor.data(), processor.size())] =
            nb::str(package.data(), package.size());
    }
    return packages;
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
        cls.def(nb::init<>());
        if constexpr (std::is_constructible_v<P, std::filesystem::path, bool,
                                              std::vector<std::string>>) {
            cls.def(nb::init<std::filesystem::path, bool, std::vector<std::string>>(),
                    "model_path"_a, "verify_checksums"_a = false, "lang_subset"_a = nb::list());
        } else {
            cls.def(nb::init<std::filesystem::path, bool>(), "model_path"_a,
                    "verify_checksums"_a = false);
        }
        cls.def_prop_ro("bundle_path", [](const P& processor) { return processor.bundle_path(); });
        bind_operations(cls);
    });
}

void bind_pipeline_class(nb::module_& m) {
    const auto run_text = [](const Pipeline& pipeline, std::string text) {
        return pipeline.process(std::move(text));
    };
    const auto run_document = [](const Pipeline& pipeline, Document document) {
        return run_holding(document, [&] { return pipeline.process(std::move(document)); });
    };
    const auto run_texts = [](const Pipeline& pipeline, std::vector<std::string> texts) {
        return pipeline.process_bulk(std::move(texts));
    };
    const auto run_documents = [](const Pipeline& pipeline, std::vector<Document> documents) {
        return run_holding(documents,
                           [&] { return pipeline.process_bulk(std::move(documents)); });
    };

    nb::class_<Pipeline> cls(m, "Pipeline");
    cls.def("__init__", &construct_pipeline, "lang"_a, "processors"_a.none() = kDefaultProcessors,
            "package"_a.none() = "default", "model_dir"_a.none() = nb::none(), "resources_version"_a = "1.14.0",
            "verify_model_checksums"_a = false, "langid_lang_subset"_a = nb::list())
        .def_prop_ro("lang", &Pipeline::language)
        .def_prop_ro("package", &pipeline_package)
        .def_prop_ro("model_dir", &Pipeline::model_dir)
        .def_prop_ro("resources_version", &Pipeline::resources_version)
        .def_prop_ro("processors", &Pipeline::processors);
    for (const char* name : {"process", "__call__"}) {
        cls.def(name, run_text, released())
            .def(name, run_document)
            .def(name, run_texts, released())
            .def(name, run_documents);
    }
    for (const char* name : {"bulk_process", "process_many"}) {
        cls.def(name, run_texts, released()).def(name, run_documents);
    }
    cls.def("__repr__", [](const Pipeline& pipeline) {
        return "<Pipeline lang=" + pipeline.language() +
               " processors=" + std::to_string(pipeline.processors().size()) + ">";
    });
}

nb::dict specs_to_python() {
    nb::dict specs;
    for (const ProcessorSpec& spec : processor_specs()) {
        nb::dict entry;
        entry["requires"] = nb::cast(spec.requirements);
        entry["provides"] = nb::cast(spec.provides);
        entry["module"] = spec.module;
        // What this build can actually load and run.
        entry["implemented"] = has_native_plan(spec.name);
        specs[nb::str(spec.name.data(), spec.name.size())] = std::move(entry);
    }
    return specs;
}

}  // namespace

void register_pipeline(nb::module_& m) {
    bind_processor_base(m);
    bind_processor_classes(m);
    bind_pipeline_class(m);
    m.def("processor_specs", &specs_to_python);
}

}  // namespace lintara::detail
