#pragma once

// The registry of model families: one row per family, from which everything
// that depends on which families exist is derived: the processor table and
// make_processor, the pipeline's loading, has_native_plan, the words and
// error class of every plan's messages and the Python processor and error
// classes.
//
// A family is added with one row here and its folder under models/; a
// processor family whose plan is not part of the build says built = false,
// and its plan refuses every bundle after the checks all plans make.

#include <array>
#include <cstddef>
#include <exception>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "lintara/errors.hpp"
#include "lintara/processor.hpp"

namespace lintara {

// What a refused tensor dtype message ends with.
enum class DtypeRefusal {
    names_dtype,   // message + dtype
    names_tensor,  // message + tensor name + "'"
    plain,         // message alone
};

// How a plan family names itself and what it accepts.
struct PlanFamily {
    std::string_view kind;                // bundle processor kind, e.g. "pos"
    std::string_view other_kind;          // a second accepted kind, or empty
    std::string_view bundle_noun;         // "a POS" in "expected a POS bundle, got '...'"
    std::string_view title;               // "POS" in "POS tensor has an unexpected shape: '...'"
    std::string_view missing_tensor;      // "missing POS tensor: '" before the name
    std::span<const std::string_view> dtypes;  // viewable bundle dtype names
    std::string_view dtype_refusal;       // message for any other dtype
    DtypeRefusal refusal_form;
    // Throws the family's error class; set by the family's registry row.
    void (*raise)(const std::string& message) = nullptr;

    bool accepts_kind(std::string_view processor) const noexcept {
        return processor == kind || (!other_kind.empty() && processor == other_kind);
    }
    [[noreturn]] void fail(const std::string& message) const {
        raise(message);
        std::terminate();  // raise always throws
    }
};

// The ten bundle dtypes with an ATen view, and the narrower sets some plans use.
inline constexpr std::string_view kAllViewDtypes[] = {
    "uint8", "int8", "int16", "int32", "int64", "float16", "float32", "float64", "bool", "bfloat16"};
inline constexpr std::string_view kFloat32Dtype[] = {"float32"};
inline constexpr std::string_view kFloat32Int64Dtypes[] = {"float32", "int64"};
inline constexpr std::string_view kFloatAndInt64Dtypes[] = {"float32", "float64", "float16",
                                                            "bfloat16", "int64"};

inline constexpr std::string_view kViewDtypeRefusal = "ATen view does not support bundle dtype: ";

namespace detail {

template <class Error>
[[noreturn]] void raise_model_error(const std::string& message) {
    throw Error(message);
}

// What the pipeline knows of a processor family.
struct ProcessorFacts {
    std::string_view class_name;                   // the Python class
    std::string_view module;                       // "ud", "extended" or "coref"
    std::array<std::string_view, 3> requirements;  // empty entries unused
    bool built;                                    // whether its plan is part of the build
};

// One family: its processor class (void for a component shared by processors,
// which has none), its error class and the words of its messages.
template <class P, class Error>
struct FamilyRow {
    using ProcessorClass = P;
    using ErrorClass = Error;

    constexpr FamilyRow(PlanFamily words, std::string_view error_name, ProcessorFacts facts = {})
        : plan(words), error_name(error_name), processor(facts) {
        plan.raise = &raise_model_error<Error>;
    }

    PlanFamily plan;
    std::string_view error_name;  // the Python exception class
    ProcessorFacts processor;

    static constexpr bool is_processor = !std::is_void_v<P>;
    constexpr std::string_view name() const { return plan.kind; }
};

}  // namespace detail

// Processor families first, in the processor table's order (which is also the
// order in which names are matched), then the components they share.
inline constexpr std::tuple kFamilies{
    detail::FamilyRow<LangIDProcessor, LangIDModelError>{
        {"langid", {}, "a langid", "LangID", "missing LangID weight: '", kFloatAndInt64Dtypes,
         "ATen view does not support LangID bundle dtype: ", DtypeRefusal::names_dtype},
        "LangIDModelError",
        {"LangIDProcessor", "extended", {}, true}},
    detail::FamilyRow<TokenizeProcessor, TokenizerModelError>{
        {"tokenize", {}, "a tokenize", "tokenizer", "missing tokenizer weight: '", kFloat32Dtype,
         "the native tokenizer currently requires float32 weights", DtypeRefusal::plain},
        "TokenizerModelError",
        {"TokenizeProcessor", "ud", {}, true}},
    detail::FamilyRow<MWTProcessor, MWTModelError>{
        {"mwt", {}, "an MWT", "MWT", "missing MWT tensor: '", kFloat32Int64Dtypes,
         "MWT tensor dtype is unsupported: ", DtypeRefusal::names_dtype},
        "MWTModelError",
        {"MWTProcessor", "ud", {"tokenize"}, true}},
    detail::FamilyRow<POSProcessor, POSModelError>{
        {"pos", {}, "a POS", "POS", "missing POS tensor: '", kAllViewDtypes, kViewDtypeRefusal,
         DtypeRefusal::names_dtype},
        "POSModelError",
        {"POSProcessor", "ud", {"tokenize"}, true}},
    detail::FamilyRow<LemmaProcessor, LemmaModelError>{
        {"lemma", {}, "a lemma", "lemma", "missing lemma tensor: '", kAllViewDtypes,
         kViewDtypeRefusal, DtypeRefusal::names_dtype},
        "LemmaModelError",
        {"LemmaProcessor", "ud", {"tokenize"}, true}},
    detail::FamilyRow<DepparseProcessor, DepparseModelError>{
        {"depparse", {}, "a depparse", "depparse", "missing depparse tensor: '", kAllViewDtypes,
         kViewDtypeRefusal, DtypeRefusal::names_dtype},
        "DepparseModelError",
        {"DepparseProcessor", "ud", {"tokenize", "pos", "lemma"}, true}},
    detail::FamilyRow<NERProcessor, NERModelError>{
        {"ner", {}, "an NER", "NER", "missing NER tensor: '", kAllViewDtypes, kViewDtypeRefusal,
         DtypeRefusal::names_dtype},
        "NERModelError",
        {"NERProcessor", "extended", {"tokenize"}, true}},
    detail::FamilyRow<SentimentProcessor, SentimentModelError>{
        {"sentiment", {}, "a sentiment", "sentiment", "missing sentiment tensor: '",
         kAllViewDtypes, kViewDtypeRefusal, DtypeRefusal::names_dtype},
        "SentimentModelError",
        {"SentimentProcessor", "extended", {"tokenize"}, true}},
    detail::FamilyRow<ConstituencyProcessor, ConstituencyModelError>{
        {"constituency", {}, "a constituency", "constituency", "missing constituency tensor: '",
         kAllViewDtypes, kViewDtypeRefusal, DtypeRefusal::names_dtype},
        "ConstituencyModelError",
        {"ConstituencyProcessor", "extended", {"tokenize", "pos"}, true}},
    detail::FamilyRow<CorefProcessor, CorefModelError>{
        {"coref", {}, "a coref", "coref", "missing coref tensor: '", kFloatAndInt64Dtypes,
         "ATen view does not support coref bundle dtype: ", DtypeRefusal::names_dtype},
        "CorefModelError",
        {"CorefProcessor", "coref", {"tokenize"}, true}},
    detail::FamilyRow<MorphSegProcessor, MorphSegModelError>{
        {"morphseg", {}, "a morphseg", "MorphSeg", "missing MorphSeg tensor: '", kFloat32Dtype,
         "MorphSeg tensors must use float32: '", DtypeRefusal::names_tensor},
        "MorphSegModelError",
        {"MorphSegProcessor", "extended", {"tokenize"}, true}},
    // The sequence-to-sequence network under MWT and lemma bundles.
    detail::FamilyRow<void, Seq2SeqModelError>{
        {"lemma", "mwt", "a lemma or MWT", "seq2seq", "missing seq2seq tensor: '", kAllViewDtypes,
         kViewDtypeRefusal, DtypeRefusal::names_dtype},
        "Seq2SeqModelError"},
    // The character language models under taggers, parsers and NER.
    detail::FamilyRow<void, CharLMModelError>{
        {"forward_charlm", "backward_charlm", "a forward/backward_charlm", "charLM",
         "missing charLM tensor: '", kAllViewDtypes, kViewDtypeRefusal,
         DtypeRefusal::names_dtype},
        "CharLMModelError"},
};

// Calls f(row) on every row in table order.
template <class F>
constexpr void for_each_family(F&& f) {
    std::apply([&](const auto&... row) { (f(row), ...); }, kFamilies);
}

// Calls f(row) on every processor family's row in table order.
template <class F>
constexpr void for_each_processor_family(F&& f) {
    for_each_family([&](const auto& row) {
        if constexpr (std::remove_cvref_t<decltype(row)>::is_processor) f(row);
    });
}

// Calls f(row) on the processor family of that name (exact bytes); false when
// no processor family has the name.
template <class F>
constexpr bool visit_processor_family(std::string_view name, F&& f) {
    bool found = false;
    for_each_processor_family([&](const auto& row) {
        if (!found && row.name() == name) {
            found = true;
            f(row);
        }
    });
    return found;
}

constexpr bool is_processor_family(std::string_view name) {
    return visit_processor_family(name, [](const auto&) {});
}

namespace detail {

// The name of the family whose processor class is P.
template <class P, std::size_t I = 0>
consteval std::string_view processor_family_name() {
    static_assert(I < std::tuple_size_v<decltype(kFamilies)>, "no family has this processor");
    if constexpr (std::is_same_v<
                      typename std::tuple_element_t<I, decltype(kFamilies)>::ProcessorClass, P>) {
        return std::get<I>(kFamilies).name();
    } else {
        return processor_family_name<P, I + 1>();
    }
}

// The plan family of the row whose error class is Error.
template <class Error, std::size_t I = 0>
consteval const PlanFamily& plan_family_of() {
    static_assert(I < std::tuple_size_v<decltype(kFamilies)>, "no family has this error class");
    if constexpr (std::is_same_v<typename std::tuple_element_t<I, decltype(kFamilies)>::ErrorClass,
                                 Error>) {
        return std::get<I>(kFamilies).plan;
    } else {
        return plan_family_of<Error, I + 1>();
    }
}

}  // namespace detail

inline constexpr const PlanFamily& kLangIDFamily = detail::plan_family_of<LangIDModelError>();
inline constexpr const PlanFamily& kTokenizerFamily = detail::plan_family_of<TokenizerModelError>();
inline constexpr const PlanFamily& kMWTFamily = detail::plan_family_of<MWTModelError>();
inline constexpr const PlanFamily& kPOSFamily = detail::plan_family_of<POSModelError>();
inline constexpr const PlanFamily& kLemmaFamily = detail::plan_family_of<LemmaModelError>();
inline constexpr const PlanFamily& kDepparseFamily = detail::plan_family_of<DepparseModelError>();
inline constexpr const PlanFamily& kNERFamily = detail::plan_family_of<NERModelError>();
inline constexpr const PlanFamily& kSentimentFamily =
    detail::plan_family_of<SentimentModelError>();
inline constexpr const PlanFamily& kConstituencyFamily =
    detail::plan_family_of<ConstituencyModelError>();
inline constexpr const PlanFamily& kCorefFamily = detail::plan_family_of<CorefModelError>();
inline constexpr const PlanFamily& kMorphSegFamily = detail::plan_family_of<MorphSegModelError>();
inline constexpr const PlanFamily& kSeq2SeqFamily = detail::plan_family_of<Seq2SeqModelError>();
inline constexpr const PlanFamily& kCharLMFamily = detail::plan_family_of<CharLMModelError>();

}  // namespace lintara
