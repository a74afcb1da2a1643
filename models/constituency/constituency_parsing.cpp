// ConstituencyPlan: greedy in-order transition parsing.
//
// The sentences of a call are parsed in lockstep: every unfinished sentence
// applies one transition per round, and every transition pushes exactly one
// node onto each stack, so a round is one scoring pass over all of them, one
// composition of the constituents they close and one step of each stack LSTM
// over all of them. The stack LSTMs step on plain arrays of the network's
// dtype, a float32 network's with the runtime's LSTM kernel, another's with
// ATen's LSTM; each stack node keeps the state reached by pushing it, so a
// pop costs nothing. Groups of sentences are parsed on the intra-op threads,
// each on one thread.

#include <ATen/ATen.h>
#include <ATen/Parallel.h>
#include <c10/core/InferenceMode.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <optional>
#include <stdexcept>

#include "lintara/interrupt.hpp"
#include "models/constituency/constituency_impl.hpp"
#include "runtime/batching.hpp"
#include "runtime/lstm_kernel.hpp"
#include "runtime/threads.hpp"

namespace lintara {
namespace {

[[noreturn]] void fail(const std::string& message) { kConstituencyFamily.fail(message); }

// Sentences whose words are encoded together: at least one sentence, more
// while their words stay within this count, which bounds a call's memory.
constexpr std::int64_t kRunWords = 4096;

// One step at a time of a unidirectional stack LSTM over up to `capacity`
// rows: each row's previous state is written into the step's buffers, the
// step runs, and each row's new state is read back. This one runs a float32
// network's LSTM on the runtime's kernel.
class StackCell {
public:
    using Scalar = float;
    using Weights = LstmWeights;

    StackCell(const LstmWeights& weights, std::int64_t capacity)
        : weights_(&weights),
          layers_(weights.layers()),
          hidden_(weights.hidden_size()),
          padded_(detail::lstm_padded_hidden(hidden_)),
          width_(detail::widest_lstm_width()),
          starts_(static_cast<std::size_t>(capacity)),
          lengths_(static_cast<std::size_t>(capacity), 1),
          scratch_(static_cast<std::size_t>(detail::lstm_step_scratch(hidden_, capacity))) {
        for (std::int64_t r = 0; r < capacity; ++r) starts_[static_cast<std::size_t>(r)] = r;
        const auto options = at::TensorOptions().dtype(at::kFloat);
        // Per layer: h before and after the step and c, zeroed so that the
        // lanes past H hold numbers; the output rows; the input gates,
        // readable a panel past their end.
        states_ = at::zeros({layers_, 3, capacity, padded_}, options);
        outputs_ = at::empty({layers_, capacity, hidden_}, options);
        gates_ = at::zeros({capacity * 4 * hidden_ + detail::kLstmPanelUnits}, options);
    }

    std::int64_t hidden() const { return hidden_; }
    std::int64_t layers() const { return layers_; }

    // Row r's state before the step: h and c of layer l.
    float* h_in(std::int64_t l, std::int64_t r) { return state(l, 0) + r * padded_; }
    float* c(std::int64_t l, std::int64_t r) { return state(l, 2) + r * padded_; }
    // Row r's hidden state after the step.
    const float* h_out(std::int64_t l, std::int64_t r) const {
        return outputs_.const_data_ptr<float>() + (l * outputs_.size(1) + r) * hidden_;
    }

    // Copies a state [h of each layer, c of each layer] into row r, or zeros.
    void load(std::int64_t r, const float* saved) {
        for (std::int64_t l = 0; l < layers_; ++l) {
            std::memcpy(h_in(l, r), saved + l * hidden_, sizeof(float) * hidden_);
            std::memcpy(c(l, r), saved + (layers_ + l) * hidden_, sizeof(float) * hidden_);
        }
    }
    // Copies row r's new state out in the same layout.
    void store(std::int64_t r, float* saved) {
        for (std::int64_t l = 0; l < layers_; ++l) {
            std::memcpy(saved + l * hidden_, h_out(l, r), sizeof(float) * hidden_);
            std::memcpy(saved + (layers_ + l) * hidden_, c(l, r), sizeof(float) * hidden_);
        }
    }

    // One step of rows [0, rows) over `input` [rows, input size].
    void step(const at::Tensor& input, std::int64_t rows) {
        const std::int64_t panels = padded_ / detail::kLstmPanelUnits;
        at::Tensor layer_input = input;
        for (std::int64_t l = 0; l < layers_; ++l) {
            const LstmWeights::Direction& own = weights_->direction(l, 0);
            at::Tensor gates = gates_.narrow(0, 0, rows * 4 * hidden_).view({rows, 4 * hidden_});
            at::mm_out(gates, layer_input, own.input_weight.t());
            float* output = outputs_[l].mutable_data_ptr<float>();
            const detail::LstmRecurrence job{own.hidden_panels.const_data_ptr<float>(),
                                             gates_.const_data_ptr<float>(),
                                             own.bias.const_data_ptr<float>(),
                                             starts_.data(),
                                             lengths_.data(),
                                             {state(l, 0), state(l, 1)},
                                             state(l, 2),
                                             output,
                                             hidden_,
                                             hidden_,
                                             false};
            detail::run_lstm_step(job, 0, rows, 0, panels, scratch_.data(), width_);
            layer_input = outputs_[l].narrow(0, 0, rows);
        }
    }

private:
    float* state(std::int64_t l, int which) {
        return states_.mutable_data_ptr<float>() + (l * 3 + which) * states_.size(2) * padded_;
    }

    const LstmWeights* weights_;
    std::int64_t layers_, hidden_, padded_;
    int width_;
    std::vector<std::int64_t> starts_, lengths_;
    std::vector<float> scratch_;
    at::Tensor states_, outputs_, gates_;
};

// The same on ATen's LSTM, in the weights' own dtype T.
template <typename T>
class AtenStackCell {
public:
    using Scalar = T;
    using Weights = std::vector<at::Tensor>;

    AtenStackCell(const std::vector<at::Tensor>& weights, std::int64_t capacity)
        : weights_(&weights),
          layers_(static_cast<std::int64_t>(weights.size()) / 4),
          hidden_(weights[1].size(1)),
          h_(at::zeros({layers_, capacity, hidden_}, weights[0].options())),
          c_(at::zeros({layers_, capacity, hidden_}, weights[0].options())) {}

    std::int64_t hidden() const { return hidden_; }
    std::int64_t layers() const { return layers_; }

    void load(std::int64_t r, const T* saved) {
        for (std::int64_t l = 0; l < layers_; ++l) {
            std::memcpy(row(h_, l, r, h_.size(1)), saved + l * hidden_, sizeof(T) * hidden_);
            std::memcpy(row(c_, l, r, c_.size(1)), saved + (layers_ + l) * hidden_, sizeof(T) * hidden_);
        }
    }
    void store(std::int64_t r, T* saved) {
        for (std::int64_t l = 0; l < layers_; ++l) {
            std::memcpy(saved + l * hidden_, row(h_n_, l, r, rows_), sizeof(T) * hidden_);
            std::memcpy(saved + (layers_ + l) * hidden_, row(c_n_, l, r, rows_), sizeof(T) * hidden_);
        }
    }

    void step(const at::Tensor& input, std::int64_t rows) {
        const at::Tensor h = h_.narrow(1, 0, rows).contiguous();
        const at::Tensor c = c_.narrow(1, 0, rows).contiguous();
        auto [output, h_n, c_n] =
            at::lstm(input.reshape({1, rows, -1}), {h, c}, *weights_, true, layers_, 0.0, false, false, false);
        h_n_ = h_n.contiguous();
        c_n_ = c_n.contiguous();
        rows_ = rows;
    }

private:
    // Row r of layer l of a contiguous [layers, rows, H] state.
    T* row(const at::Tensor& state, std::int64_t l, std::int64_t r, std::int64_t rows) const {
        return static_cast<T*>(state.data_ptr()) + (l * rows + r) * hidden_;
    }

    const std::vector<at::Tensor>* weights_;
    std::int64_t layers_, hidden_;
    at::Tensor h_, c_;      // the states before the step
    at::Tensor h_n_, c_n_;  // after it
    std::int64_t rows_ = 0;
};

// The state of the node every stack starts from: [h of each layer, c of each
// layer]; with boundaries one step from zeros over the start embedding.
template <typename Cell>
std::vector<typename Cell::Scalar> initial_state(const typename Cell::Weights& weights, const at::Tensor& start) {
    using T = typename Cell::Scalar;
    Cell cell(weights, 1);
    std::vector<T> state(static_cast<std::size_t>(2 * cell.layers() * cell.hidden()), T(0));
    if (start.defined()) {
        cell.load(0, state.data());
        cell.step(start.reshape({1, -1}), 1);
        cell.store(0, state.data());
    }
    return state;
}

// An item of a constituent stack: a constituent or an open marker.
struct StackItem {
    std::optional<ConstituencyTree> tree;  // absent for an open marker
    const Transition* open = nullptr;      // the marker's Open
};

// One sentence's parse, in the network's dtype T. Constituent stack node k
// (node 0 the initial one, node k > 0 holding items[k - 1]) keeps its value
// [H] and its LSTM state [h of each layer, c of each layer] at
// nodes[k * node_values].
template <typename T>
struct SentenceParse {
    const std::vector<std::string>* words = nullptr;
    const std::vector<std::string>* tags = nullptr;
    const T* encoded = nullptr;  // n + 2 rows of H
    std::int64_t n = 0;
    std::int64_t position = 0;
    std::int64_t open_count = 0;
    std::int64_t applied = 0;
    std::int64_t previous = -1;  // the last transition applied
    std::vector<StackItem> items;
    std::vector<T> nodes;
    std::vector<T> transition_state;  // the transition stack's top
    std::optional<ConstituencyTree> tree;
    std::exception_ptr error;
};

}  // namespace

bool ConstituencyPlan::Impl::too_many_unary(const ConstituencyTree& tree) const {
    if (unary_limit < 0) return true;
    std::int64_t steps = 0;
    for (const TreeNode* node = tree.node().get(); node->children().size() == 1;
         node = node->children().front().get()) {
        if (++steps > unary_limit) return true;
    }
    return false;
}

namespace {

// Parses sentences in lockstep on the calling thread, with stack cells of
// type Cell.
template <typename Cell>
class LockstepParser {
public:
    using T = typename Cell::Scalar;
    using Sentence = SentenceParse<T>;

    LockstepParser(const ConstituencyPlan::Impl& plan, const typename Cell::Weights& transition_lstm,
                   const typename Cell::Weights& constituent_lstm, const std::vector<T>& transition_start,
                   const std::vector<T>& constituent_start, std::int64_t capacity)
        : plan_(plan),
          hidden_(plan.hidden_size),
          layers_(plan.num_lstm_layers),
          node_values_(hidden_ * (1 + 2 * layers_)),
          transition_cell_(transition_lstm, capacity),
          constituent_cell_(constituent_lstm, capacity),
          transition_start_(transition_start),
          constituent_start_(constituent_start) {
        const auto options = at::TensorOptions().dtype(plan.dtype);
        const std::int64_t transition_hidden = transition_cell_.hidden();
        scoring_input_ = at::empty({capacity, 2 * hidden_ + transition_hidden}, options);
        constituent_input_ = at::empty({capacity, hidden_}, options);
        close_input_ = at::empty({capacity, hidden_}, options);
        root_open_.reserve(plan.transitions.size());
        for (const Transition& transition : plan.transitions) {
            root_open_.push_back(transition.kind == TransitionKind::Open &&
                                 plan.root_labels.contains(transition.labels.front()));
        }
    }

    // Looks for an interruption between rounds, unless it runs in a parallel
    // region (where nothing may throw out of a thread's work).
    void parse(std::span<Sentence*> sentences) {
        std::vector<Sentence*> active;
        for (Sentence* sentence : sentences) {
            sentence->nodes.assign(constituent_start_.size() + static_cast<std::size_t>(hidden_), T(0));
            std::copy(constituent_start_.begin(), constituent_start_.end(),
                      sentence->nodes.begin() + hidden_);
            sentence->transition_state = transition_start_;
            active.push_back(sentence);
        }
        while (!active.empty()) {
            std::erase_if(active, [&](Sentence* s) { return finished(*s); });
            if (active.empty()) break;
            if (!at::in_parallel_region()) interruption_point();
            round(active);
            std::erase_if(active, [](Sentence* s) { return s->error != nullptr; });
        }
    }

private:
    // The finish test: all words shifted and one constituent with a root
    // label left.
    bool finished(Sentence& s) const {
        if (s.position != s.n || s.items.size() != 1 || !s.items[0].tree) return false;
        if (!plan_.root_labels.contains(s.items[0].tree->label())) return false;
        s.tree = s.items[0].tree;
        return true;
    }

    const T* node(const Sentence& s, std::size_t k) const {
        return s.nodes.data() + k * static_cast<std::size_t>(node_values_);
    }

    // The output of the constituent stack's top node: its last layer's h.
    const T* constituent_output(const Sentence& s) const {
        return node(s, s.items.size()) + hidden_ + (layers_ - 1) * hidden_;
    }

    // The best legal transition (highest score, ties in table order), or -1.
    std::int64_t choose(const Sentence& s, const T* scores) const {
        const bool empty = s.items.empty();
        const bool previous_open =
            s.previous >= 0 && plan_.transitions[static_cast<std::size_t>(s.previous)].kind ==
                                   TransitionKind::Open;
        const bool shift = s.position < s.n && (s.open_count > 0 || empty);
        const bool open = s.open_count <= s.n + 10 && !previous_open && !empty;
        const bool root_open = open && s.open_count == 0 && s.position == s.n;
        const bool other_open =
            open && ((s.open_count == 0 && s.position < s.n) || !s.items.back().tree ||
                     !plan_.too_many_unary(*s.items.back().tree));
        bool close = s.open_count > 0;
        if (close && previous_open && s.open_count == 1 && s.position < s.n) {
            const std::size_t size = s.items.size();
            close = size >= 2 && (!s.items[size - 2].tree ||
                                  !plan_.too_many_unary(*s.items[size - 2].tree));
        }
        std::int64_t best = -1;
        for (std::size_t t = 0; t < plan_.transitions.size(); ++t) {
            bool legal = false;
            switch (plan_.transitions[t].kind) {
                case TransitionKind::Shift: legal = shift; break;
                case TransitionKind::Close: legal = close; break;
                case TransitionKind::Open: legal = root_open_[t] ? root_open : other_open; break;
            }
            if (legal && (best < 0 || static_cast<double>(scores[t]) >
                                          static_cast<double>(scores[static_cast<std::size_t>(best)]))) {
                best = static_cast<std::int64_t>(t);
            }
        }
        return best;
    }

    // Applies transition t to s's constituent stack, except for the push:
    // writes the pushed item's value into `value` (for a Close, the maximum
    // over its children, which the composition completes) and returns the
    // item to push.
    StackItem apply(Sentence& s, std::int64_t t, T* value) const {
        const Transition& transition = plan_.transitions[static_cast<std::size_t>(t)];
        const std::int64_t H = hidden_;
        switch (transition.kind) {
            case TransitionKind::Shift: {
                std::memcpy(value, s.encoded + (s.position + 1) * H, sizeof(T) * H);
                const std::size_t i = static_cast<std::size_t>(s.position++);
                return {ConstituencyTree((*s.tags)[i], {ConstituencyTree((*s.words)[i], {})}),
                        nullptr};
            }
            case TransitionKind::Open: {
                const at::Tensor& dummy = plan_.weights.dummy_embedding;
                if (transition.open_index >= dummy.size(0)) {
                    fail("constituency Open index is outside dummy embeddings");
                }
                std::memcpy(value, dummy.const_data_ptr<T>() + transition.open_index * H, sizeof(T) * H);
                ++s.open_count;
                return {std::nullopt, &transition};
            }
            case TransitionKind::Close: break;
        }
        // Pop to the marker, then the marker's left child below it.
        std::size_t marker = s.items.size();
        while (marker > 0 && s.items[marker - 1].tree) --marker;
        if (marker == 0) fail("constituency Close has no matching Open");
        const Transition* open = s.items[marker - 1].open;
        if (marker == 1) fail("in-order constituency Close has no left child");
        std::vector<ConstituencyTree> children;
        children.reserve(s.items.size() - marker + 1);
        std::fill_n(value, H, T(-std::numeric_limits<float>::infinity()));
        for (std::size_t k = marker - 2; k < s.items.size(); ++k) {
            if (k == marker - 1) continue;
            if (!s.items[k].tree) fail("constituency child is a dummy marker");
            children.push_back(*s.items[k].tree);
            const T* child = node(s, k + 1);
            for (std::int64_t j = 0; j < H; ++j) {
                if (static_cast<double>(child[j]) > static_cast<double>(value[j])) value[j] = child[j];
            }
        }
        if (open == nullptr || open->labels.empty()) fail("cannot build a constituent without a label");
        const std::vector<std::string>& labels = open->labels;
        ConstituencyTree tree(labels.back(), std::move(children));
        for (std::size_t j = labels.size() - 1; j-- > 0;) tree = ConstituencyTree(labels[j], {tree});
        s.items.resize(marker - 2);
        s.nodes.resize((marker - 1) * static_cast<std::size_t>(node_values_));
        --s.open_count;
        return {std::move(tree), nullptr};
    }

    void round(const std::vector<Sentence*>& active) {
        const auto rows = static_cast<std::int64_t>(active.size());
        const std::int64_t H = hidden_, Ht = transition_cell_.hidden();
        const std::int64_t width = 2 * H + Ht;
        T* x = scoring_input_.mutable_data_ptr<T>();
        for (std::int64_t r = 0; r < rows; ++r) {
            const Sentence& s = *active[static_cast<std::size_t>(r)];
            T* row = x + r * width;
            std::memcpy(row, s.encoded + (s.position + 1) * H, sizeof(T) * H);
            std::memcpy(row + H, s.transition_state.data() + (layers_ - 1) * Ht, sizeof(T) * Ht);
            std::memcpy(row + H + Ht, constituent_output(s), sizeof(T) * H);
        }
        at::Tensor scores = scoring_input_.narrow(0, 0, rows);
        for (const LinearWeights& layer : plan_.weights.output_layers) scores = layer(at::relu(scores));
        const auto table = static_cast<std::int64_t>(plan_.transitions.size());
        if (scores.dim() != 2 || scores.size(1) != table) {
            fail("constituency output layer has the wrong shape");
        }
        scores = scores.contiguous();

        // Choose and apply; a sentence that fails drops out of the round.
        struct Pending {
            Sentence* sentence;
            std::int64_t transition;
            std::int64_t close = -1;  // row of the composition, for a Close
            StackItem item;
        };
        std::vector<Pending> pending;
        pending.reserve(active.size());
        T* values = constituent_input_.mutable_data_ptr<T>();
        T* closes = close_input_.mutable_data_ptr<T>();
        std::int64_t close_count = 0;
        for (std::int64_t r = 0; r < rows; ++r) {
            Sentence& s = *active[static_cast<std::size_t>(r)];
            try {
                const std::int64_t t = choose(s, scores.const_data_ptr<T>() + r * table);
                if (t < 0) fail("constituency parser could not find a legal transition");
                if (s.applied >= 20 * (s.n + 2)) fail("constituency parser exceeded its transition limit");
                const auto p = static_cast<std::int64_t>(pending.size());
                const bool is_close =
                    plan_.transitions[static_cast<std::size_t>(t)].kind == TransitionKind::Close;
                T* value = is_close ? closes + close_count * H : values + p * H;
                StackItem item = apply(s, t, value);
                pending.push_back({&s, t, is_close ? close_count++ : -1, std::move(item)});
            } catch (...) {
                s.error = std::current_exception();
            }
        }
        if (close_count > 0) {
            const at::Tensor composed =
                at::relu(plan_.weights.reduce_linear(close_input_.narrow(0, 0, close_count))).contiguous();
            for (std::size_t p = 0; p < pending.size(); ++p) {
                if (pending[p].close < 0) continue;
                std::memcpy(values + static_cast<std::int64_t>(p) * H,
                            composed.const_data_ptr<T>() + pending[p].close * H, sizeof(T) * H);
            }
        }
        if (pending.empty()) return;

        // Both stacks take one step over every pending push.
        const auto pushes = static_cast<std::int64_t>(pending.size());
        std::vector<std::int64_t> chosen;
        chosen.reserve(pending.size());
        for (std::int64_t p = 0; p < pushes; ++p) {
            Sentence& s = *pending[static_cast<std::size_t>(p)].sentence;
            constituent_cell_.load(p, node(s, s.items.size()) + H);
            transition_cell_.load(p, s.transition_state.data());
            chosen.push_back(pending[static_cast<std::size_t>(p)].transition);
        }
        constituent_cell_.step(constituent_input_.narrow(0, 0, pushes), pushes);
        transition_cell_.step(
            at::index_select(plan_.weights.transition_embedding, 0, ids_view(chosen)),
            pushes);
        for (std::int64_t p = 0; p < pushes; ++p) {
            Pending& push = pending[static_cast<std::size_t>(p)];
            Sentence& s = *push.sentence;
            const std::size_t at = s.nodes.size();
            s.nodes.resize(at + static_cast<std::size_t>(node_values_));
            std::memcpy(s.nodes.data() + at, values + p * H, sizeof(T) * H);
            constituent_cell_.store(p, s.nodes.data() + at + H);
            transition_cell_.store(p, s.transition_state.data());
            s.items.push_back(std::move(push.item));
            s.previous = push.transition;
            ++s.applied;
        }
    }

    const ConstituencyPlan::Impl& plan_;
    std::int64_t hidden_, layers_, node_values_;
    Cell transition_cell_, constituent_cell_;
    const std::vector<T>& transition_start_;
    const std::vector<T>& constituent_start_;
    std::vector<bool> root_open_;
    at::Tensor scoring_input_, constituent_input_, close_input_;
};

// The trees of sentences (all checked) with stack cells of type Cell, in
// runs whose words are encoded together.
template <typename Cell>
void parse_runs(const ConstituencyPlan::Impl& plan, const typename Cell::Weights& transition_lstm,
                const typename Cell::Weights& constituent_lstm,
                const std::vector<std::vector<std::string>>& words,
                const std::vector<std::vector<std::string>>& tags, std::vector<ConstituencyTree>& trees) {
    using T = typename Cell::Scalar;
    const std::vector<T> transition_start = initial_state<Cell>(transition_lstm, plan.weights.transition_start);
    const std::vector<T> constituent_start = initial_state<Cell>(constituent_lstm, plan.weights.constituent_start);

    const std::int64_t threads = at::in_parallel_region() ? 1 : at::get_num_threads();
    for (std::size_t first = 0; first < words.size();) {
        interruption_point();
        // A run of sentences encoded together.
        std::size_t count = 0;
        std::int64_t run_words = 0;
        for (; first + count < words.size(); ++count) {
            const auto sentence_words = static_cast<std::int64_t>(words[first + count].size());
            if (count > 0 && run_words + sentence_words > kRunWords) break;
            run_words += sentence_words;
        }
        const EncodedSentences encoded = [&] {
            // The word LSTM's multiply-adds at the grain of a recurrence: a
            // short run stays on this thread.
            const std::int64_t positions = run_words + 2 * static_cast<std::int64_t>(count);
            const std::int64_t inputs = plan.weights.word_lstm[0].size(1);
            const SmallWorkGuard small_run(positions * 8 * plan.hidden_size * (inputs + plan.hidden_size) *
                                               plan.num_lstm_layers,
                                           kRecurrentWorkPerThread);
            return plan.encode_sentences(words, tags, first, count);
        }();
        std::vector<SentenceParse<T>> sentences(count);
        for (std::size_t b = 0; b < count; ++b) {
            SentenceParse<T>& s = sentences[b];
            s.words = &words[first + b];
            s.tags = &tags[first + b];
            s.n = static_cast<std::int64_t>(s.words->size());
            s.encoded = static_cast<const T*>(encoded.rows.const_data_ptr()) + encoded.offsets[b] * plan.hidden_size;
        }

        // Groups of sentences, one per thread, dealt longest first.
        const auto groups =
            static_cast<std::size_t>(std::min<std::int64_t>(threads, static_cast<std::int64_t>(count)));
        std::vector<std::vector<SentenceParse<T>*>> members(groups);
        const std::vector<std::size_t> order = longest_first_order(
            std::span(words).subspan(first, count));
        for (std::size_t q = 0; q < order.size(); ++q) members[q % groups].push_back(&sentences[order[q]]);
        const auto parse_group = [&](std::size_t g) {
            c10::InferenceMode group_guard;
            const SmallWorkGuard alone(0);
            LockstepParser<Cell> parser(plan, transition_lstm, constituent_lstm, transition_start,
                                        constituent_start, static_cast<std::int64_t>(members[g].size()));
            parser.parse(members[g]);
        };
        if (groups == 1) {
            parse_group(0);
        } else {
            parallel_ranges(static_cast<std::int64_t>(groups), [&](std::int64_t begin, std::int64_t end) {
                for (std::int64_t g = begin; g < end; ++g) parse_group(static_cast<std::size_t>(g));
            });
        }
        for (SentenceParse<T>& s : sentences) {
            if (s.error) std::rethrow_exception(s.error);
            trees.push_back(*s.tree);
        }
        first += count;
    }
}

}  // namespace

std::vector<ConstituencyTree> ConstituencyPlan::Impl::parse_many(
    const std::vector<std::vector<std::string>>& words,
    const std::vector<std::vector<std::string>>& tags) const {
    if (words.size() != tags.size()) {
        fail("constituency sentence and tag batches have different lengths");
    }
    for (std::size_t b = 0; b < words.size(); ++b) {
        if (words[b].empty()) fail("constituency parser cannot parse an empty sentence");
        if (words[b].size() != tags[b].size()) {
            fail("constituency words and tags have different lengths");
        }
    }
    std::vector<ConstituencyTree> trees;
    if (words.empty()) return trees;
    trees.reserve(words.size());

    c10::InferenceMode guard;
    switch (dtype) {
        case at::kFloat:
            parse_runs<StackCell>(*this, transition_lstm, constituent_lstm, words, tags, trees);
            break;
        case at::kDouble:
            parse_runs<AtenStackCell<double>>(*this, weights.transition_lstm, weights.constituent_lstm, words,
                                              tags, trees);
            break;
        case at::kHalf:
            parse_runs<AtenStackCell<c10::Half>>(*this, weights.transition_lstm, weights.constituent_lstm, words,
                                                 tags, trees);
            break;
        case at::kBFloat16:
            parse_runs<AtenStackCell<c10::BFloat16>>(*this, weights.transition_lstm, weights.constituent_lstm,
                                                     words, tags, trees);
            break;
        default:
            // Loading accepts no other dtype.
            throw std::logic_error("constituency network of an unexpected dtype");
    }
    return trees;
}

}  // namespace lintara
