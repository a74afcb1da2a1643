#pragma once

// The word cache of the subword tokenizers: a direct-mapped table of 8192
// slots from a text to its ids, guarded by a reader-writer lock. The slot of a
// text is fixed by its hash; a later text that maps to an occupied slot
// replaces the earlier one. Lookups share the lock, writes take it alone, and
// no lock is held while ids are computed, so a computation that throws leaves
// the cache as it was.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lintara/interrupt.hpp"

namespace lintara::detail {

struct WordCacheSlot {
    std::string key;  // the text as the caller gave it, byte for byte
    std::vector<std::int64_t> ids;
    bool occupied = false;
};

class WordCache {
public:
    static constexpr std::size_t kSlotCount = 8192;
    // Texts longer than this are copied between interruption points.
    static constexpr std::size_t kLongEntry = std::size_t{1} << 16;

    WordCache() : slots_(kSlotCount) {}
    WordCache(const WordCache&) = delete;
    WordCache& operator=(const WordCache&) = delete;

    static std::size_t slot_index(const std::string& text) noexcept {
        return std::hash<std::string>{}(text) & (kSlotCount - 1);
    }

    // The ids of `text`: a copy of the cached ones when its slot holds it,
    // else compute(text), stored in the slot before it is returned.
    template <typename Compute>
    std::vector<std::int64_t> get(const std::string& text, Compute&& compute) {
        const std::size_t index = slot_index(text);
        {
            std::shared_lock lock(mutex_);
            const WordCacheSlot& slot = slots_[index];
            if (slot.occupied && slot.key == text) return slot.ids;
        }
        std::vector<std::int64_t> ids = compute(text);
        // The slot's copies are made before the lock is taken (a long text's
        // between interruption points) and go in at once; the slot's old
        // entry goes after the lock is let go.
        std::string key;
        key.reserve(text.size());
        for (std::size_t first = 0; first < text.size(); first += kLongEntry) {
            if (first > 0) interruption_point();
            key.append(text, first, kLongEntry);
        }
        std::vector<std::int64_t> stored = copy_in_steps(ids);
        std::unique_lock lock(mutex_);
        WordCacheSlot& slot = slots_[index];
        if (!slot.occupied) ++count_;
        slot.key.swap(key);
        slot.ids.swap(stored);
        slot.occupied = true;
        return ids;
    }

    // The number of occupied slots.
    std::size_t size() const {
        std::shared_lock lock(mutex_);
        return count_;
    }

private:
    std::vector<WordCacheSlot> slots_;
    mutable std::shared_mutex mutex_;
    std::size_t count_ = 0;
};

}  // namespace lintara::detail
