// Model bundles, plans, subword tokenizers and the transformer encoder as
// Python classes. The library objects are held by value in their Python
// objects; the three records (TensorDescriptor, WordPieceEncoding,
// CorefPrediction) have no constructor and come only from results. The
// computing methods release the interpreter lock for the library call only,
// and so do the constructors that read files (bundles, transformer
// packages: loading_init) for the construction; the tokenizers'
// constructors, which build vocabularies from their arguments, and the
// properties keep it.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>
#include <nanobind/stl/string_view.h>

#include "lintara/bundle.hpp"
#include "lintara/byte_bpe.hpp"
#include "lintara/charlm.hpp"
#include "lintara/coref_plan.hpp"
#include "lintara/morphseg.hpp"
#include "lintara/subword.hpp"
#include "lintara/transformer.hpp"
#include "lintara/wordpiece.hpp"
#include "lintara/xlm_roberta.hpp"
#include "python/bindings.hpp"
#include "python/models.hpp"

namespace lintara::detail {
namespace {

using namespace nb::literals;

using Words = std::vector<std::string>;
using Merges = std::vector<std::pair<std::string, std::string>>;

// The descriptor record gets read-only attributes and no constructor binding, so Python can
// neither make one nor assign its fields. ModelBundle then takes a required path and checks
// checksums unless verify_checksums=False is passed.
void bind_bundle(nb::module_& m) {
    nb::class_<TensorDescriptor>(m, "TensorDescriptor")
        .def_ro("name", &TensorDescriptor::name)
        .def_ro("dtype", &TensorDescriptor::dtype)
        .def_ro("shape", &TensorDescriptor::shape)
        .def_ro("offset", &TensorDescriptor::offset)
        .def_ro("nbytes", &TensorDescriptor::nbytes)
        .def_ro("sha256", &TensorDescriptor::sha256);

    nb::class_<ModelBundle>(m, "ModelBundle")
        .def(loading_init<std::filesystem::path, bool>(), "path"_a, "verify_checksums"_a = true)
        .def_prop_ro("path", &ModelBundle::path)
        .def_prop_ro("language", &ModelBundle::language)
        .def_prop_ro("processor", &ModelBundle::processor)
        .def_prop_ro("package", &ModelBundle::package)
        .def_prop_ro("tovaro_version", &ModelBundle::tovaro_version)
        .def_prop_ro("resources_version", &ModelBundle::resources_version)
        .def_prop_ro("checksums_verified", &ModelBundle::checksums_verified)
        .def_prop_ro("tensor_file_size", &ModelBundle::tensor_file_size)
        .def_prop_ro("tensor_names", &ModelBundle::tensor_names)
        // The bundle's own descriptor, which keeps the bundle alive.
        .def("tensor", &ModelBundle::tensor, nb::rv_policy::reference_internal);
}

// A plan's constructor and its bundle; the bundle is the plan's own and keeps
// the plan alive.
template <class Plan>
nb::class_<Plan> bind_plan(nb::module_& m, const char* name) {
    // The class is built as a named object and returned, so each caller can chain its own plan's
    // members onto it after the shared constructor and bundle property.
    nb::class_<Plan> cls(m, name);
    // Unlike ModelBundle, which verifies checksums by default, a plan skips verification unless
    // verify_checksums=True is given. Its argument is named bundle_path, not path.
    cls.def(loading_init<std::filesystem::path, bool>(), "bundle_path"_a, "verify_checksums"_a = false)
        .def_prop_ro("bundle", &Plan::bundle, nb::rv_policy::reference_internal);
    return cls;
}

void bind_plans(nb::module_& m) {
    // These members are chained onto the class that bind_plan returns, so CharLMPlan ends up with
    // the constructor, bundle, is_forward, hidden_size and encode.
    bind_plan<CharLMPlan>(m, "CharLMPlan")
        .def_prop_ro("is_forward", &CharLMPlan::is_forward)
        .def_prop_ro("hidden_size", &CharLMPlan::hidden_size)
        .def("encode", &CharLMPlan::encode, "words"_a, released());

    // CorefPrediction is bound as a read-only record between CharLMPlan and CorefPlan, matching
    // the order the header lists.
    nb::class_<CorefPrediction>(m, "CorefPrediction")
        .def_ro("word_clusters", &CorefPrediction::word_clusters)
        .def_ro("span_clusters", &CorefPrediction::span_clusters)
        .def_ro("zero_words", &CorefPrediction::zero_words);

    // The class is kept in a variable, not chained to the end, because destroyed_without_lock is
    // applied to it once all its members are added.
    nb::class_<CorefPlan> coref = bind_plan<CorefPlan>(m, "CorefPlan");
    // Because speakers defaults to an empty list, resolve(words, sentence_ids) is a complete call.
    // Only the three lists then cross into the library call made without the lock.
    coref.def_prop_ro("predicts_singletons", &CorefPlan::predicts_singletons)
        .def_prop_ro("predicts_zero_anaphora", &CorefPlan::predicts_zero_anaphora)
        .def("resolve", &CorefPlan::resolve, "words"_a, "sentence_ids"_a, "speakers"_a = nb::list(),
             released());
    // Among the classes bound in this file, only CorefPlan and TransformerEncoder are passed to
    // destroyed_without_lock.
    destroyed_without_lock(coref);

    // segment_many releases the lock once for a whole list, whereas calling segment per word
    // releases and retakes it for each word.
    bind_plan<MorphSegPlan>(m, "MorphSegPlan")
        .def("segment", &MorphSegPlan::segment, "word"_a, released())
        .def("segment_many", &MorphSegPlan::segment_many, "words"_a, released());
}

// What the three tokenizers share: encode, the two sizes and the class-level
// highway_enabled.
template <class Tokenizer>
void bind_tokenizer_members(nb::class_<Tokenizer>& cls) {
    // add_special_tokens defaults to true. highway_enabled is a static property read on the class
    // itself: its lambda ignores the class handle it is given and asks the C++ type.
    cls.def("encode", &Tokenizer::encode, "words"_a, "add_special_tokens"_a = true, released())
        .def_prop_ro("vocabulary_size", &Tokenizer::vocabulary_size)
        .def_prop_ro("cache_size", &Tokenizer::cache_size)
        .def_prop_ro_static("highway_enabled",
                            [](nb::handle) { return Tokenizer::highway_enabled(); });
}

// Each tokenizer is bound as a named class, so its constructor can be added first and the shared
// members after it. The byte-level and unigram tokenizers then also get tokenize.
void bind_tokenizers(nb::module_& m) {
    nb::class_<WordPieceEncoding>(m, "WordPieceEncoding")
        .def_ro("input_ids", &WordPieceEncoding::input_ids)
        .def_ro("attention_mask", &WordPieceEncoding::attention_mask)
        .def_ro("word_ids", &WordPieceEncoding::word_ids);

    nb::class_<WordPieceTokenizer> wordpiece(m, "WordPieceTokenizer");
    // The keyword names follow the template's parameter order one for one: vocabulary, two
    // booleans, four token strings, then the per-word character limit of 100.
    wordpiece.def(claimed_init<Words, bool, bool, std::string, std::string, std::string, std::string,
                           std::size_t>(),
                  "vocabulary"_a, "lowercase"_a = true, "strip_accents"_a = true,
                  "unknown_token"_a = "[UNK]", "cls_token"_a = "[CLS]", "sep_token"_a = "[SEP]",
                  "continuing_subword_prefix"_a = "##", "max_input_characters_per_word"_a = 100);
    bind_tokenizer_members(wordpiece);

    nb::class_<ByteBPETokenizer> bpe(m, "ByteBPETokenizer");
    // merges is a list of string pairs (Merges). add_prefix_space defaults to false here, while
    // the encoder's matching constructor requires it.
    bpe.def(claimed_init<Words, Merges, std::string, std::string, std::string, bool>(), "vocabulary"_a,
            "merges"_a, "unknown_token"_a = "<unk>", "cls_token"_a = "<s>", "sep_token"_a = "</s>",
            "add_prefix_space"_a = false);
    bind_tokenizer_members(bpe);
    // tokenize takes raw text, unlike encode, which takes a list of words. WordPieceTokenizer gets
    // no tokenize.
    bpe.def("tokenize", &ByteBPETokenizer::tokenize, "text"_a, released());

    nb::class_<XLMRobertaTokenizer> unigram(m, "XLMRobertaTokenizer");
    // Unlike the other two tokenizers, this one takes a required integer unknown_id instead of an
    // unknown_token string, alongside per-entry float scores and a byte charmap.
    unigram.def(claimed_init<Words, std::vector<float>, std::vector<std::uint8_t>, std::int64_t,
                         std::string, std::string>(),
                "vocabulary"_a, "scores"_a, "precompiled_charsmap"_a, "unknown_id"_a,
                "cls_token"_a = "<s>", "sep_token"_a = "</s>");
    bind_tokenizer_members(unigram);
    unigram.def("tokenize", &XLMRobertaTokenizer::tokenize, "text"_a, released());
}

// Three constructors, one per tokenizer; the binding layer tries them in this
// order, first without and then with implicit conversions. A package loads
// without the lock (loading_init), and the encoder's folder goes without it.
void bind_transformer(nb::module_& m) {
    nb::class_<TransformerEncoder> cls(m, "TransformerEncoder");
    // The three overloads differ in what follows vocabulary. For example, (path, vocab, True)
    // matches the first, WordPiece one, while a call passing merges=[...] fails the first, which
    // has no merges, and binds to the second. A float list as scores reaches the third.
    cls.def(loading_init<std::filesystem::path, Words, bool, bool, std::size_t, std::size_t, std::string,
                         std::string, std::string, std::string, std::size_t>(),
            "model_path"_a, "vocabulary"_a, "lowercase"_a = true, "strip_accents"_a = true,
            "intra_op_threads"_a = 0, "model_max_length"_a = 512, "unknown_token"_a = "[UNK]",
            "cls_token"_a = "[CLS]", "sep_token"_a = "[SEP]", "continuing_subword_prefix"_a = "##",
            "max_input_characters_per_word"_a = 100)
        .def(loading_init<std::filesystem::path, Words, Merges, bool, std::size_t, std::size_t,
                      std::string, std::string, std::string>(),
             "model_path"_a, "vocabulary"_a, "merges"_a, "add_prefix_space"_a,
             "intra_op_threads"_a = 0, "model_max_length"_a = 512, "unknown_token"_a = "<unk>",
             "cls_token"_a = "<s>", "sep_token"_a = "</s>")
        .def(loading_init<std::filesystem::path, Words, std::vector<float>, std::vector<std::uint8_t>,
                      std::int64_t, std::size_t, std::size_t, std::string, std::string>(),
             "model_path"_a, "vocabulary"_a, "scores"_a, "precompiled_charsmap"_a, "unknown_id"_a,
             "intra_op_threads"_a = 0, "model_max_length"_a = 512, "cls_token"_a = "<s>",
             "sep_token"_a = "</s>")
        .def("encode", &TransformerEncoder::encode, "words"_a, "keep_endpoints"_a = false, released())
        .def("tokenize", &TransformerEncoder::tokenize, "words"_a, "add_special_tokens"_a = true,
             released())
        .def("encode_ids", &TransformerEncoder::encode_ids, "input_ids"_a,
             "attention_mask"_a = nb::list(), released())
        .def_prop_ro("model_path", &TransformerEncoder::model_path)
        .def_static("runtime_version", &TransformerEncoder::runtime_version);
    // The encoder gets the same destruction treatment as CorefPlan, applied after all its
    // constructors and methods are bound.
    destroyed_without_lock(cls);
}

}  // namespace

// Binds in the order the header promises: bundle records, plans, tokenizers, then the encoder.
// Each step adds its classes to the module before the next runs.
void register_models(nb::module_& m) {
    bind_bundle(m);
    bind_plans(m);
    bind_tokenizers(m);
    bind_transformer(m);
}

}  // namespace lintara::detail
