#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace lintara {

// A word of a mention. For a mention over regular words `word` is a 0-based
// position among the sentence's regular words; for a zero mention it is the
// id of the empty word and `empty_index` its empty index.
struct CorefWordPosition {
    std::int32_t word = 0;
    std::optional<std::int32_t> empty_index;
};

// A mention: a sentence and a start and end word. For a regular mention the
// end is exclusive; a zero mention names the same empty word twice.
class CorefMention {
public:
    // Throws std::invalid_argument for a negative sentence index; the word
    // positions are checked when the mention is stored in a document.
    CorefMention(std::int32_t sentence, CorefWordPosition start_word,
                 CorefWordPosition end_word);

    std::int32_t sentence() const noexcept { return sentence_; }
    CorefWordPosition start_word() const { return start_word_; }
    CorefWordPosition end_word() const { return end_word_; }

private:
    std::int32_t sentence_;
    CorefWordPosition start_word_;
    CorefWordPosition end_word_;
};

// A chain of mentions that refer to one entity.
class CorefChain {
public:
    // Throws std::invalid_argument for a negative index or a representative
    // index outside the mentions.
    CorefChain(std::int32_t index, std::vector<CorefMention> mentions,
               std::string representative_text,
               std::optional<std::int32_t> representative_index);

    std::int32_t index() const noexcept { return index_; }
    const std::vector<CorefMention>& mentions() const noexcept { return mentions_; }
    const std::string& representative_text() const noexcept { return representative_text_; }
    std::optional<std::int32_t> representative_index() const noexcept {
        return representative_index_;
    }

private:
    std::int32_t index_;
    std::vector<CorefMention> mentions_;
    std::string representative_text_;
    std::optional<std::int32_t> representative_index_;
};

// A word's link to a chain stored in its document.
class CorefAttachment {
public:
    CorefAttachment(std::shared_ptr<const CorefChain> chain, bool is_start, bool is_end,
                    bool is_representative);

    const std::shared_ptr<const CorefChain>& chain() const noexcept { return chain_; }
    bool is_start() const noexcept { return is_start_; }
    bool is_end() const noexcept { return is_end_; }
    bool is_representative() const noexcept { return is_representative_; }

private:
    std::shared_ptr<const CorefChain> chain_;
    bool is_start_;
    bool is_end_;
    bool is_representative_;
};

// How a document stores a word's attachment: the chain's position in the
// document's chain list and the three marks, in 32 bits. A mention covers
// every word from its start to its end, so one long sentence with many long
// mentions makes many attachments; each is made into a CorefAttachment only
// when a word's chains are read.
class CorefLink {
public:
    // Chain positions must lie below this bound.
    static constexpr std::uint32_t kChainLimit = std::uint32_t{1} << 29;

    CorefLink(std::uint32_t chain, bool is_start, bool is_end, bool is_representative) noexcept
        : bits_(chain << 3 | std::uint32_t{is_start} | std::uint32_t{is_end} << 1 |
                std::uint32_t{is_representative} << 2) {}

    std::uint32_t chain() const noexcept { return bits_ >> 3; }
    bool is_start() const noexcept { return (bits_ & 1u) != 0; }
    bool is_end() const noexcept { return (bits_ & 2u) != 0; }
    bool is_representative() const noexcept { return (bits_ & 4u) != 0; }

private:
    std::uint32_t bits_;
};

}  // namespace lintara
