#pragma once

// The plan toolkit: the steps every model plan takes between its bundle
// directory and a runnable model. A plan opens its bundle and checks the kind,
// reads configuration values and vocabularies from the assets, wraps the
// bundle's tensors as views on the read-only mapping, looks them up by name,
// checks shapes, assembles LSTM parameter lists, orders batches longest first
// and runs LSTMs over packed batches.
//
// The operations are shared by all plans and parameterised by a PlanFamily:
// the bundle kinds a plan accepts, the words of its messages, the tensor
// element types it can view and the error class it raises.

#include <ATen/core/Tensor.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <numeric>
#include <ranges>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lintara/bundle.hpp"
#include "lintara/errors.hpp"
#include "lintara/json.hpp"

namespace lintara {

namespace detail {

template <class Error>
[[noreturn]] void raise_model_error(const std::string& message) {
    throw Error(message);
}

}  // namespace detail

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
    void (*raise)(const std::string& message);  // throws the family's error class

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

inline constexpr PlanFamily kTokenizerFamily{
    "tokenize", {}, "a tokenize", "tokenizer", "missing tokenizer weight: '", kFloat32Dtype,
    "the native tokenizer currently requires float32 weights", DtypeRefusal::plain,
    &detail::raise_model_error<TokenizerModelError>};
inline constexpr PlanFamily kSeq2SeqFamily{
    "lemma", "mwt", "a lemma or MWT", "seq2seq", "missing seq2seq tensor: '", kAllViewDtypes,
    kViewDtypeRefusal, DtypeRefusal::names_dtype, &detail::raise_model_error<Seq2SeqModelError>};
inline constexpr PlanFamily kMWTFamily{
    "mwt", {}, "an MWT", "MWT", "missing MWT tensor: '", kFloat32Int64Dtypes,
    "MWT tensor dtype is unsupported: ", DtypeRefusal::names_dtype,
    &detail::raise_model_error<MWTModelError>};
inline constexpr PlanFamily kLemmaFamily{
    "lemma", {}, "a lemma", "lemma", "missing lemma tensor: '", kAllViewDtypes,
    kViewDtypeRefusal, DtypeRefusal::names_dtype, &detail::raise_model_error<LemmaModelError>};
inline constexpr PlanFamily kCharLMFamily{
    "forward_charlm", "backward_charlm", "a forward/backward_charlm", "charLM",
    "missing charLM tensor: '", kAllViewDtypes, kViewDtypeRefusal, DtypeRefusal::names_dtype,
    &detail::raise_model_error<CharLMModelError>};
inline constexpr PlanFamily kPOSFamily{
    "pos", {}, "a POS", "POS", "missing POS tensor: '", kAllViewDtypes, kViewDtypeRefusal,
    DtypeRefusal::names_dtype, &detail::raise_model_error<POSModelError>};
inline constexpr PlanFamily kNERFamily{
    "ner", {}, "an NER", "NER", "missing NER tensor: '", kAllViewDtypes, kViewDtypeRefusal,
    DtypeRefusal::names_dtype, &detail::raise_model_error<NERModelError>};
inline constexpr PlanFamily kDepparseFamily{
    "depparse", {}, "a depparse", "depparse", "missing depparse tensor: '", kAllViewDtypes,
    kViewDtypeRefusal, DtypeRefusal::names_dtype, &detail::raise_model_error<DepparseModelError>};
inline constexpr PlanFamily kConstituencyFamily{
    "constituency", {}, "a constituency", "constituency", "missing constituency tensor: '",
    kAllViewDtypes, kViewDtypeRefusal, DtypeRefusal::names_dtype,
    &detail::raise_model_error<ConstituencyModelError>};
inline constexpr PlanFamily kSentimentFamily{
    "sentiment", {}, "a sentiment", "sentiment", "missing sentiment tensor: '", kAllViewDtypes,
    kViewDtypeRefusal, DtypeRefusal::names_dtype, &detail::raise_model_error<SentimentModelError>};
inline constexpr PlanFamily kLangIDFamily{
    "langid", {}, "a langid", "LangID", "missing LangID weight: '", kFloatAndInt64Dtypes,
    "ATen view does not support LangID bundle dtype: ", DtypeRefusal::names_dtype,
    &detail::raise_model_error<LangIDModelError>};
inline constexpr PlanFamily kMorphSegFamily{
    "morphseg", {}, "a morphseg", "MorphSeg", "missing MorphSeg tensor: '", kFloat32Dtype,
    "MorphSeg tensors must use float32: '", DtypeRefusal::names_tensor,
    &detail::raise_model_error<MorphSegModelError>};
inline constexpr PlanFamily kCorefFamily{
    "coref", {}, "a coref", "coref", "missing coref tensor: '", kFloatAndInt64Dtypes,
    "ATen view does not support coref bundle dtype: ", DtypeRefusal::names_dtype,
    &detail::raise_model_error<CorefModelError>};

// ---------------------------------------------------------------------------
// Opening

// A plan's bundle, shared with the encoders it owns, and its parsed assets.
struct OpenedBundle {
    std::shared_ptr<ModelBundle> bundle;
    detail::JsonValue assets;
};

// Opens the bundle (ModelBundleError passes unchanged), requires its processor
// kind to be one the family accepts ("expected <noun> bundle, got '<kind>'")
// and parses the assets text (detail::JsonError passes unchanged).
OpenedBundle check_bundle_kind(const PlanFamily& family, std::filesystem::path bundle_dir,
                               bool verify_checksums);

// Runs a plan's loading and reports any detail::JsonError as the family's
// error with the same message; every other exception passes unchanged.
template <class Build>
decltype(auto) load_with_family_errors(const PlanFamily& family, Build&& build) {
    try {
        return std::forward<Build>(build)();
    } catch (const detail::JsonError& error) {
        family.fail(error.what());
    }
}

// ---------------------------------------------------------------------------
// Configuration and vocabularies

// Optional values of the assets' config object: an absent key or a JSON null
// gives the fallback; a value of another type fails at "assets.config.<key>".
bool config_bool(const detail::JsonValue& config, std::string_view key, bool fallback = false);
std::int64_t config_int(const detail::JsonValue& config, std::string_view key,
                        std::int64_t fallback = 0);
double config_number(const detail::JsonValue& config, std::string_view key, double fallback = 0.0);

// Required values: a missing key fails at "assets.config", a value of another
// type at "assets.config.<key>".
std::int64_t required_config_int(const detail::JsonValue& config, std::string_view key);
std::string required_config_string(const detail::JsonValue& config, std::string_view key);

// A required integer above zero. Missing keys and wrong types fail at
// `location`; a value <= 0 fails with the family's
// "<title> config value must be positive: <key>".
std::int64_t positive_config_int(const PlanFamily& family, const detail::JsonValue& config,
                                 std::string_view key,
                                 std::string_view location = "assets.config");

using UnitIds = std::unordered_map<std::string, std::int64_t, detail::StringHash, std::equal_to<>>;

// vocab._unit2id: unit -> id, ids neither range- nor contiguity-checked.
// Errors name where + "._unit2id" and where + "._unit2id.<unit>".
UnitIds read_unit2id(const detail::JsonValue& vocab, std::string_view where);

// vocab._id2unit: the unit of id i at index i. Errors name where + "._id2unit"
// and where + "._id2unit[]".
std::vector<std::string> read_id2unit(const detail::JsonValue& vocab, std::string_view where);

// ---------------------------------------------------------------------------
// Tensors

// The named bundle tensor as a CPU tensor over the bundle's read-only mapping:
// no copy, contiguous, a deleter that does nothing, no gradient. Valid while
// the bundle lives and never to be written. A dtype the family does not view
// fails with its refusal message.
at::Tensor bundle_tensor_view(const PlanFamily& family, const ModelBundle& bundle,
                              std::string_view name);

// A plan's tensors by name: a view of every tensor of its bundle, made once at
// loading. Holds the bundle, so the views stay valid as long as this lives.
class PlanTensors {
public:
    // No tensors yet.
    explicit PlanTensors(const PlanFamily& family) noexcept : family_(&family) {}
    // Views every tensor of the bundle, in manifest order.
    PlanTensors(const PlanFamily& family, std::shared_ptr<const ModelBundle> bundle);

    // The view of that name; "missing <...> tensor: '<name>'" when absent.
    const at::Tensor& weight(std::string_view name) const;
    // The view of that name, or nullptr.
    const at::Tensor* find(std::string_view name) const noexcept;
    std::size_t size() const noexcept { return views_.size(); }

    // The named tensor must have exactly these sizes, else
    // "<title> tensor has an unexpected shape: '<name>'".
    void validate_shape(std::string_view name, at::IntArrayRef expected) const;

    // The parameter list of ATen's LSTM with biases: per layer k, the forward
    // weight_ih_l<k>, weight_hh_l<k>, bias_ih_l<k>, bias_hh_l<k>, then (when
    // bidirectional) the same names with "_reverse", each prefixed.
    std::vector<at::Tensor> make_lstm_weights(std::string_view prefix, std::int64_t layers,
                                              bool bidirectional) const;

    const PlanFamily& family() const noexcept { return *family_; }

private:
    const PlanFamily* family_;
    std::shared_ptr<const ModelBundle> bundle_;
    std::unordered_map<std::string, at::Tensor, detail::StringHash, std::equal_to<>> views_;
};

// ---------------------------------------------------------------------------
// Batches

// Positions 0..n-1 stable-sorted longest sequence first; equal lengths keep
// their input order. Only the sequences' sizes are read.
template <std::ranges::random_access_range Sequences>
std::vector<std::size_t> longest_first_order(const Sequences& sequences) {
    std::vector<std::size_t> order(std::ranges::size(sequences));
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::ranges::stable_sort(order, [&](std::size_t a, std::size_t b) {
        return std::ranges::size(sequences[a]) > std::ranges::size(sequences[b]);
    });
    return order;
}

}  // namespace lintara
