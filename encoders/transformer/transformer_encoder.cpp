// The transformer encoder: subword ids from the held tokenizer, runs of the
// AOTInductor package's model library (whole or in overlapping windows) and
// pooling to one row per word.

#include "lintara/transformer.hpp"

#include <ATen/DynamicLibrary.h>
#include <ATen/Parallel.h>
#include <torch/csrc/inductor/aoti_runner/model_container_runner_cpu.h>
#include <torch/csrc/shim_exception_state.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "encoders/transformer/package_library.hpp"
#include "encoders/transformer/unpacked_package.hpp"
#include "lintara/interrupt.hpp"
#include "runtime/lstm.hpp"
#include "runtime/out_of_memory.hpp"
#include "runtime/row_blocks.hpp"
#include "runtime/threads.hpp"

namespace lintara {

namespace {

// The words libtorch's package runner (and the held model library) put
// before the system loader's account of a library that did not load.
constexpr std::string_view kDlopenFailure = "Error in dlopen: ";

// Whether `message` is a failed load of the model library for lack of
// memory, by the system loader's own account.
bool dlopen_out_of_memory(std::string_view message) {
    return message.starts_with(kDlopenFailure) &&
           detail::loader_out_of_memory(message.substr(kDlopenFailure.size()));
}

// An error message without a backtrace. An error raised inside a compiled
// package crosses the package's C interface as text, its backtrace
// appended, and the runtime raises it again with all of that as its
// message: the message ends where that backtrace begins.
std::string without_backtrace(std::string_view message) {
    return std::string(detail::without_aten_backtrace(message));
}

// libtorch's record, per thread, of the last error that an ATen call made
// by a package's code raised (the call's C interface catches it and keeps
// its message); a failed run relays that message as text alone, a failed
// load says only which call of the package failed.
void forget_package_call_error() {
    torch::csrc::shim::details::set_torch_exception_what(std::string());
    torch::csrc::shim::details::set_torch_exception_what_without_backtrace(std::string());
}

// Running out of memory in an ATen call that the package's code made, told
// by libtorch's record of that call's error (forgotten before the action).
std::optional<std::string> recorded_allocation_failure() {
    return detail::relayed_out_of_memory(torch::csrc::shim::details::get_torch_exception_what(),
                                         torch::csrc::shim::details::get_torch_exception_what_without_backtrace());
}

// While it lives, relays the interruption check installed on this thread
// (lintara/interrupt.hpp) and records whether the check threw, so that what
// a caller's check throws to stop a call passes a translation of errors
// unchanged.
class InterruptionRelay {
public:
    InterruptionRelay()
        : outer_(detail::installed_interruption_check()), relay_([this] {
              if (outer_ == nullptr) return;
              try {
                  (*outer_)();
              } catch (...) {
                  interrupted_ = true;
                  throw;
              }
          }) {}
    InterruptionRelay(const InterruptionRelay&) = delete;
    InterruptionRelay& operator=(const InterruptionRelay&) = delete;

    bool interrupted() const { return interrupted_; }

private:
    const InterruptionCheck* outer_;
    bool interrupted_ = false;
    InterruptionCheck relay_;
};

// The cause `what` of the error in flight as a TransformerError, or as
// AllocationFailure when it is the system loader's account of a model
// library that it had no memory to load.
[[noreturn]] void throw_cause(const std::string& prefix, std::string_view what) {
    std::string message = without_backtrace(what);
    if (dlopen_out_of_memory(message)) throw detail::AllocationFailure(std::move(message));
    throw TransformerError(prefix + message);
}

// The error in flight as a TransformerError with the message prefix + the
// cause (a c10::Error's message without its backtrace, any other error's
// what()), but running out of memory, which is std::bad_alloc (the
// allocator's own c10::Error stays what it is). Running out of memory is
// told by where the failure came from, never by words that a message may
// quote (a path, an archive entry's name): an exception of its own type, the
// allocator's own message whole, libtorch's record of an ATen call of the
// package's code, what the package's code relays when an allocation of its
// own failed, which is std::bad_alloc's what() alone, or the system loader's
// account of a model library that it could not load for lack of memory.
// What is not a std::exception passes unchanged.
[[noreturn]] void rethrow_as_transformer_error(const std::string& prefix) {
    try {
        throw;
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const c10::Error& error) {
        if (detail::out_of_memory_message(error)) throw;
        if (std::optional<std::string> message = recorded_allocation_failure()) {
            throw detail::AllocationFailure(std::move(*message));
        }
        throw_cause(prefix, error.what_without_backtrace());
    } catch (const std::exception& error) {
        if (std::optional<std::string> message = recorded_allocation_failure()) {
            throw detail::AllocationFailure(std::move(*message));
        }
        if (error.what() == std::string_view(std::bad_alloc().what())) throw detail::AllocationFailure(error.what());
        throw_cause(prefix, error.what());
    }
}

// Runs `action`; an error it raises becomes what rethrow_as_transformer_error
// makes of it, but what an interruption point inside it throws, which
// passes unchanged.
template <class Action>
decltype(auto) as_transformer_error(const std::string& prefix, Action&& action) {
    forget_package_call_error();
    const InterruptionRelay relay;
    try {
        return std::forward<Action>(action)();
    } catch (...) {
        if (relay.interrupted()) throw;
        rethrow_as_transformer_error(prefix);
    }
}

// libtorch's CPU runner over a package's model library, whose model has data
// for each of its constants (those that the model folds at run time left
// out): a library that keeps its constants apart from itself (torch's
// "binary_blob" form) takes them from the package's weights blob, mapped
// and given to the model as libtorch's package loader gives them.
class PackageRunner final : public torch::inductor::AOTIModelContainerRunnerCpu {
public:
    explicit PackageRunner(const std::string& library) : AOTIModelContainerRunnerCpu(library, 1, false) {}

    // Sees that the model has data for each of its constants: when the
    // library lacks some, `weights_blob()` gives the path of the package's
    // weights blob (empty when it has none), which the model takes them
    // from. Throws std::runtime_error when a constant lacks its data then,
    // or the blob cannot be given (it must hold all the bytes that the
    // library says its constants take). (Called once the runner is made,
    // not by its constructor: the library keeps its record of a call that
    // failed until its next call, which the runner's destructor would make
    // before the caller reads it.)
    template <class WeightsBlob>
    void take_constants(const WeightsBlob& weights_blob) {
        std::vector<std::size_t> lacking = constants_without_data();
        if (lacking.empty()) return;
        const std::string blob = weights_blob();
        if (!blob.empty() && take_weights_blob(blob)) lacking = constants_without_data();
        if (!lacking.empty()) {
            throw std::runtime_error(std::to_string(lacking.size()) + " of the model's " +
                                     std::to_string(unfolded_count()) + " constants have no data (the first: '" +
                                     original_name(lacking.front()) +
                                     "'): neither its model library nor a weights blob of the package holds them");
        }
    }

private:
    // A call of the library's C interface that failed, with what the library
    // kept of why.
    void check(AOTIRuntimeError status, const char* call) const {
        if (status == 0) return;
        const char* message = nullptr;
        std::string why;
        if (get_last_error_func_ != nullptr && get_last_error_func_(&message) == 0 && message != nullptr) why = message;
        throw std::runtime_error(std::string("the model library's ") + call + " failed" +
                                 (why.empty() ? "" : ": " + why));
    }

    template <class Function>
    Function function(const char* name) const {
        return reinterpret_cast<Function>(model_so_->sym(name));
    }

    std::size_t constant_count() const {
        std::size_t count = 0;
        check(get_num_constants_func_(container_handle_, &count), "AOTInductorModelContainerGetNumConstants");
        return count;
    }

    bool folded(std::size_t index) const {
        bool from_folded = false;
        check(function<decltype(&AOTInductorModelContainerGetConstantFromFolded)>(
                  "AOTInductorModelContainerGetConstantFromFolded")(container_handle_, index, &from_folded),
              "AOTInductorModelContainerGetConstantFromFolded");
        return from_folded;
    }

    std::size_t unfolded_count() const {
        std::size_t count = 0;
        for (std::size_t index = 0, all = constant_count(); index < all; ++index) count += folded(index) ? 0 : 1;
        return count;
    }

    std::string original_name(std::size_t index) const {
        const char* name = nullptr;
        check(get_constant_original_fqn_func_(container_handle_, index, &name),
              "AOTInductorModelContainerGetConstantOriginalFQN");
        return name == nullptr ? std::string() : std::string(name);
    }

    // The constants that the model has no data for, by their indexes
    // (extract_constants_map gives those it has, by their original names).
    std::vector<std::size_t> constants_without_data() const {
        const auto with_data = extract_constants_map(false);
        std::vector<std::size_t> lacking;
        for (std::size_t index = 0, all = constant_count(); index < all; ++index) {
            if (!folded(index) && !with_data.contains(original_name(index))) lacking.push_back(index);
        }
        return lacking;
    }

    // Gives the model its constants from the weights blob at `path`: its
    // first bytes in the order of the constants, as many as the library
    // records for the blob or the constants take, the larger (the model
    // reads each constant's bytes there, and libtorch's loader maps as many
    // as the library records). False when the library takes no blob (it
    // records no size for one).
    bool take_weights_blob(const std::string& path) {
        std::uint64_t recorded = 0;
        if (get_constants_blob_size_func_ == nullptr ||
            get_constants_blob_size_func_(container_handle_, &recorded) != 0) {
            return false;
        }
        const auto data_size = function<decltype(&AOTInductorModelContainerGetConstantDataSize)>(
            "AOTInductorModelContainerGetConstantDataSize");
        std::uint64_t needed = 0;
        for (std::size_t index = 0, all = constant_count(); index < all; ++index) {
            if (folded(index)) continue;
            std::size_t size = 0;
            check(data_size(container_handle_, index, &size), "AOTInductorModelContainerGetConstantDataSize");
            needed = size > std::numeric_limits<std::uint64_t>::max() - needed
                         ? std::numeric_limits<std::uint64_t>::max()
                         : needed + size;
        }
        const detail::MappedWeightsBlob blob(path, std::max(needed, recorded));
        check(update_constants_from_blob_func_(container_handle_, blob.data()),
              "AOTInductorModelUpdateConstantsFromBlob");
        return true;
    }
};

// A non-owning int64 [1, n] tensor over n values; the package only reads it.
at::Tensor row_view(const std::int64_t* values, std::int64_t n) {
    return at::from_blob(const_cast<std::int64_t*>(values), {1, n}, at::TensorOptions().dtype(at::kLong));
}

}  // namespace

struct TransformerEncoder::Impl {
    std::filesystem::path model_path;
    SubwordTokenizer tokenizer;
    std::size_t model_max_length;
    // A package file's unpacked folder, which holds the model library; it
    // goes after the runner.
    std::optional<detail::UnpackedPackage> unpacked;
    // libtorch's CPU runner over the package's model library.
    std::unique_ptr<PackageRunner> runner;
    // The package's parameters: a run does about one multiply-add per
    // parameter and subword. 0 when the package does not list them.
    std::int64_t parameters = 0;

    Impl(std::filesystem::path path, SubwordTokenizer held_tokenizer, std::size_t intra_op_threads,
         std::size_t max_length);

    WordPieceEncoding tokenize(const std::vector<std::string>& words, bool add_special_tokens) const {
        return std::visit([&](const auto& t) { return t.encode(words, add_special_tokens); }, tokenizer);
    }

    // One package run over ids[0, n): float32 [n, hidden].
    at::Tensor run_tensor(const std::int64_t* ids, std::int64_t n, const std::vector<std::int64_t>& mask) const;
    // The hidden states of every subword, windowed when there are more than
    // model_max_length of them.
    at::Tensor hidden_states(const std::vector<std::int64_t>& ids) const;
    at::Tensor encode_tensor(const std::vector<std::string>& words, bool keep_endpoints) const;
};

TransformerEncoder::Impl::Impl(std::filesystem::path path, SubwordTokenizer held_tokenizer,
                               std::size_t intra_op_threads, std::size_t max_length)
    : model_path(std::move(path)), tokenizer(std::move(held_tokenizer)), model_max_length(max_length) {
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(model_path, error);
    if (error == std::errc::not_enough_memory) {
        throw detail::AllocationFailure("cannot look up AOTInductor transformer model " +
                                        model_path.string() + ": " + error.message());
    }
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_directory(status)) {
        throw TransformerError("AOTInductor transformer model does not exist: " + model_path.string());
    }
    if (model_max_length < 5) throw TransformerError("transformer model_max_length must be at least 5");
    if (intra_op_threads != 0 && intra_op_threads != static_cast<std::size_t>(at::get_num_threads())) {
        throw TransformerError(
            "intra_op_threads cannot change the process-wide ATen thread pool during TransformerEncoder "
            "construction; call torch.set_num_threads() before constructing Lintara models");
    }
    const std::string prefix = "could not load AOTInductor transformer '" + model_path.string() + "': ";
    std::string library;
    // A call of the model library's that fails reports only that it failed;
    // the library keeps why.
    const auto with_library_errors = [&](auto&& call) {
        const detail::HeldModelLibrary held(library);
        try {
            return call();
        } catch (const std::exception&) {
            if (held.last_error() == std::string_view(std::bad_alloc().what())) {
                throw detail::AllocationFailure(std::bad_alloc().what());
            }
            throw;
        }
    };
    const bool folder = std::filesystem::is_directory(status);
    runner = as_transformer_error(prefix, [&] {
        const std::string& root = folder ? model_path.string() : unpacked.emplace(model_path).folder();
        library = detail::package_model_library(root);
        return with_library_errors([&] { return std::make_unique<PackageRunner>(library); });
    });
    as_transformer_error(prefix, [&] {
        with_library_errors([&] {
            runner->take_constants(
                [&] { return folder ? detail::folder_weights_blob(library) : unpacked->weights_blob(); });
        });
    });
    const auto constants = as_transformer_error(
        prefix, [&] { return with_library_errors([&] { return runner->extract_constants_map(false); }); });
    for (const auto& [name, constant] : constants) parameters += constant.numel();
}

at::Tensor TransformerEncoder::Impl::run_tensor(const std::int64_t* ids, std::int64_t n,
                                                const std::vector<std::int64_t>& mask) const {
    if (!mask.empty() && static_cast<std::int64_t>(mask.size()) != n) {
        throw TransformerError("transformer attention mask length does not match input ids");
    }
    interruption_point();
    const std::vector<at::Tensor> inputs = {
        row_view(ids, n),
        mask.empty() ? at::ones({1, n}, at::TensorOptions().dtype(at::kLong)) : row_view(mask.data(), n),
    };
    // A short run (a sentence through a small model) on the calling thread.
    const SmallWorkGuard small(parameters > 0 ? n * parameters : std::numeric_limits<std::int64_t>::max());
    const std::vector<at::Tensor> outputs = as_transformer_error(
        "AOTInductor transformer inference failed: ", [&] { return runner->run(inputs, nullptr); });
    if (outputs.size() != 1) throw TransformerError("AOTInductor transformer must return exactly one tensor");
    const at::Tensor& output = outputs.front();
    if (output.scalar_type() != at::kFloat) throw TransformerError("AOTInductor transformer output must be float32");
    if (output.dim() != 3 || output.size(0) != 1 || output.size(1) != n || output.size(2) < 1) {
        throw TransformerError("AOTInductor transformer output must have shape [1, subwords, hidden]");
    }
    return output.squeeze(0).contiguous();
}

at::Tensor TransformerEncoder::Impl::hidden_states(const std::vector<std::int64_t>& ids) const {
    const auto total = static_cast<std::int64_t>(ids.size());
    const auto longest = static_cast<std::int64_t>(model_max_length);
    if (total <= longest) return run_tensor(ids.data(), total, {});

    // Window k covers [k * step, k * step + longest); each later window
    // gives its new subwords `overlap` subwords of left context.
    const std::int64_t step = std::max(std::max<std::int64_t>(longest, 20) - 20, longest / 2);
    const std::int64_t overlap = longest - step;
    if (step <= 4) throw TransformerError("transformer model_max_length is too small for overlapping slices");
    at::Tensor states;
    std::int64_t written = 0;
    for (std::int64_t start = 0;; start += step) {
        const std::int64_t end = std::min(start + longest, total);
        const at::Tensor window = run_tensor(ids.data() + start, end - start, {});
        const std::int64_t drop = start == 0 ? 0 : overlap;
        if (start == 0) {
            states = at::empty({total, window.size(1)}, window.options());
        } else if (window.size(1) != states.size(1)) {
            throw TransformerError("AOTInductor transformer hidden size changed across slices");
        }
        if (window.size(0) < drop) throw TransformerError("AOTInductor transformer overlap exceeds final slice");
        const std::int64_t count = window.size(0) - drop;
        if (written + count > total) break;
        states.narrow(0, written, count).copy_(window.narrow(0, drop, count));
        written += count;
        if (end == total) break;
    }
    if (written != total) {
        throw TransformerError("AOTInductor transformer slices did not reconstruct the subword sequence");
    }
    return states;
}

at::Tensor TransformerEncoder::Impl::encode_tensor(const std::vector<std::string>& words, bool keep_endpoints) const {
    const WordPieceEncoding encoding = tokenize(words, true);
    const auto total = static_cast<std::int64_t>(encoding.input_ids.size());
    if (total == 0) return at::empty({0, 0}, at::TensorOptions().dtype(at::kFloat));
    at::Tensor states = hidden_states(encoding.input_ids);

    // The position of each word's last subword.
    const auto word_count = static_cast<std::int64_t>(words.size());
    std::vector<std::int64_t> last(words.size(), -1);
    for (std::int64_t position = 0; position < total; ++position) {
        detail::sparse_interruption_point(static_cast<std::uint64_t>(position) + 1, detail::kWordsPerInterruptionPoint);
        const std::int64_t word = encoding.word_ids[static_cast<std::size_t>(position)];
        if (word >= 0 && word < word_count) last[static_cast<std::size_t>(word)] = position;
    }
    std::vector<std::int64_t> rows;
    rows.reserve(words.size() + 2);
    if (keep_endpoints) rows.push_back(0);
    for (std::size_t word = 0; word < last.size(); ++word) {
        detail::sparse_interruption_point(word + 1, detail::kWordsPerInterruptionPoint);
        if (last[word] < 0) {
            throw TransformerError("transformer tokenizer produced no subword for word " + std::to_string(word));
        }
        rows.push_back(last[word]);
    }
    if (keep_endpoints) rows.push_back(total - 1);
    if (rows.empty()) return at::empty({0, states.size(1)}, states.options());
    // The rows gathered block by block: a long text's take as long as a
    // stretch of its windows.
    at::Tensor selected = detail::select_rows(states, rows);
    release_in_steps(states);
    return selected;
}

namespace {

std::vector<std::vector<float>> nested_rows(const at::Tensor& rows) {
    std::vector<std::vector<float>> out;
    if (rows.size(0) == 0) return out;
    const at::Tensor dense = rows.contiguous();
    const float* data = dense.const_data_ptr<float>();
    const std::int64_t width = dense.size(1);
    out.reserve(static_cast<std::size_t>(dense.size(0)));
    for (std::int64_t row = 0; row < dense.size(0); ++row) {
        detail::sparse_interruption_point(static_cast<std::uint64_t>(row) + 1, detail::kWordsPerInterruptionPoint);
        out.emplace_back(data + row * width, data + (row + 1) * width);
    }
    return out;
}

}  // namespace

TransformerEncoder::TransformerEncoder(std::filesystem::path model_path, std::vector<std::string> vocabulary,
                                       bool lowercase, bool strip_accents, std::size_t intra_op_threads,
                                       std::size_t model_max_length, std::string unknown_token, std::string cls_token,
                                       std::string sep_token, std::string continuing_subword_prefix,
                                       std::size_t max_input_characters_per_word)
    : impl_(std::make_unique<Impl>(
          std::move(model_path),
          SubwordTokenizer(std::in_place_type<WordPieceTokenizer>, std::move(vocabulary), lowercase, strip_accents,
                           std::move(unknown_token), std::move(cls_token), std::move(sep_token),
                           std::move(continuing_subword_prefix), max_input_characters_per_word),
          intra_op_threads, model_max_length)) {}

TransformerEncoder::TransformerEncoder(std::filesystem::path model_path, std::vector<std::string> vocabulary,
                                       std::vector<std::pair<std::string, std::string>> merges, bool add_prefix_space,
                                       std::size_t intra_op_threads, std::size_t model_max_length,
                                       std::string unknown_token, std::string cls_token, std::string sep_token)
    : impl_(std::make_unique<Impl>(std::move(model_path),
                                   SubwordTokenizer(std::in_place_type<ByteBPETokenizer>, vocabulary, merges,
                                                    unknown_token, cls_token, sep_token, add_prefix_space),
                                   intra_op_threads, model_max_length)) {}

TransformerEncoder::TransformerEncoder(std::filesystem::path model_path, std::vector<std::string> vocabulary,
                                       std::vector<float> scores, std::vector<std::uint8_t> precompiled_charsmap,
                                       std::int64_t unknown_id, std::size_t intra_op_threads,
                                       std::size_t model_max_length, std::string cls_token, std::string sep_token)
    : impl_(std::make_unique<Impl>(std::move(model_path),
                                   SubwordTokenizer(std::in_place_type<XLMRobertaTokenizer>, std::move(vocabulary),
                                                    std::move(scores), precompiled_charsmap, unknown_id, cls_token,
                                                    sep_token),
                                   intra_op_threads, model_max_length)) {}

TransformerEncoder::TransformerEncoder(TransformerEncoder&& other) noexcept = default;
TransformerEncoder& TransformerEncoder::operator=(TransformerEncoder&& other) noexcept = default;
TransformerEncoder::~TransformerEncoder() = default;

WordPieceEncoding TransformerEncoder::tokenize(const std::vector<std::string>& words, bool add_special_tokens) const {
    return impl_->tokenize(words, add_special_tokens);
}

at::Tensor TransformerEncoder::encode_words_tensor(const std::vector<std::string>& words, bool keep_endpoints) const {
    return impl_->encode_tensor(words, keep_endpoints);
}

std::vector<std::vector<float>> TransformerEncoder::encode(const std::vector<std::string>& words,
                                                           bool keep_endpoints) const {
    return nested_rows(encode_words_tensor(words, keep_endpoints));
}

at::Tensor TransformerEncoder::encode_ids_tensor(const std::vector<std::int64_t>& input_ids,
                                                 const std::vector<std::int64_t>& attention_mask) const {
    if (input_ids.empty()) return at::empty({0, 0}, at::TensorOptions().dtype(at::kFloat));
    return impl_->run_tensor(input_ids.data(), static_cast<std::int64_t>(input_ids.size()), attention_mask);
}

std::vector<std::vector<float>> TransformerEncoder::encode_ids(const std::vector<std::int64_t>& input_ids,
                                                               const std::vector<std::int64_t>& attention_mask) const {
    if (input_ids.empty()) return {};
    return nested_rows(encode_ids_tensor(input_ids, attention_mask));
}

const std::filesystem::path& TransformerEncoder::model_path() const { return impl_->model_path; }

std::string TransformerEncoder::runtime_version() { return "2.13.0"; }

}  // namespace lintara
