#pragma once

// Stopping a long call from outside. A caller installs an InterruptionCheck
// on its thread for the duration of a call; the library calls
// interruption_point() on the calling thread between units of its work
// (processors, documents, batches, windows, decoder steps, and spans of the
// loops over one long sentence's, word's or text's items), and that calls
// the installed check. A check that wants the call to stop throws: the
// exception leaves the call unchanged. No interruption point lies between a
// call's first and last write into one document it was given (making the
// values it will write, such as interning their strings in the document's
// pool, changes no annotation and may be stopped), so a stopped call leaves
// each of them either as it was or exactly as the whole call leaves it: a
// processor's bulk run that writes after its last batch leaves
// them all as they were, one that works through the documents one after
// another leaves those before the stopped one done and the rest as they
// were. In a pipeline each processor's run is such a call, and only those
// before the tokenizer write into the documents given (the tokenizer builds
// new ones for the rest). Pipelines and plans keep no state between calls,
// so the same one runs again normally afterwards.
//
// Nothing is shared between threads: a check sees only the interruption
// points of the thread that installed it, and work the library hands to
// intra-op threads never reaches it. Without a check, an interruption point
// costs one read of a thread-specific value.
//
// The installed check is a value of a key of the threads library, not a
// thread_local variable: the system loader makes the thread-local storage
// of a library loaded at run time (as the Python module is) on each
// thread's first use of it, with malloc, and ends the process when that
// fails. A key's value is read without allocating; setting it may need a
// block of the thread's own, and where that cannot be had, installing a
// check throws std::bad_alloc before the call it guards begins.

#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "lintara/allocation_failure.hpp"

namespace lintara {

class InterruptionCheck;

namespace detail {

// The key whose value on a thread is the innermost InterruptionCheck alive
// there (none: null), made on first use and kept for the process's life.
inline pthread_key_t interruption_check_key() {
    static const pthread_key_t key = [] {
        pthread_key_t made{};
        if (const int error = pthread_key_create(&made, nullptr); error != 0) {
            throw_system_error<std::runtime_error>("cannot make the key of interruption checks",
                                                   error);
        }
        return made;
    }();
    return key;
}

// The check of the innermost InterruptionCheck alive on this thread.
inline const InterruptionCheck* installed_interruption_check() {
    return static_cast<const InterruptionCheck*>(pthread_getspecific(interruption_check_key()));
}

}  // namespace detail

// Installs `check` on the calling thread while it lives; the check it
// replaced (if any) is back when it ends. `check` may throw to stop the call
// that reaches it. Installing throws std::bad_alloc when the thread lacks
// the memory to hold it.
class InterruptionCheck {
public:
    explicit InterruptionCheck(std::function<void()> check)
        : check_(std::move(check)), replaced_(detail::installed_interruption_check()) {
        if (const int error = pthread_setspecific(detail::interruption_check_key(), this); error != 0) {
            detail::throw_system_error<std::runtime_error>("cannot install an interruption check",
                                                           error);
        }
    }
    // Setting a key the thread has set before needs nothing new.
    ~InterruptionCheck() { pthread_setspecific(detail::interruption_check_key(), replaced_); }
    InterruptionCheck(const InterruptionCheck&) = delete;
    InterruptionCheck& operator=(const InterruptionCheck&) = delete;

    void operator()() const { check_(); }

private:
    std::function<void()> check_;
    const InterruptionCheck* replaced_;
};

// Calls the check installed on this thread, if any; whatever it throws
// passes through. Called only where a failure leaves consistent state, never
// while a document a caller passed in is partly written (a new storage no
// one sees yet may be) and never inside a parallel region.
inline void interruption_point() {
    if (const InterruptionCheck* check = detail::installed_interruption_check()) (*check)();
}

namespace detail {

// The interruption points of a long loop lie about a millisecond of one
// core's work apart (some milliseconds at the slowest), so that a look for
// signals (every 50 ms) comes within a few milliseconds of being due and a
// fork that waits for the next point waits no longer; a point costs a
// thread-specific read and, where a check is installed, some tens of
// nanoseconds.

// About how many words a loop that spends up to a few microseconds on each
// (reading it from a document, writing it into one being built, looking it
// up) goes through between two interruption points.
inline constexpr std::int64_t kWordsPerInterruptionPoint = std::int64_t{1} << 10;

// The same for the characters of a loop that spends a few to some tens of
// nanoseconds on each (normalising, looking up, copying).
inline constexpr std::int64_t kCharactersPerInterruptionPoint = std::int64_t{1} << 13;

// An interruption point at every `every`-th step of a long loop, counted
// from 0: for steps too short to pay for a check each.
inline void sparse_interruption_point(std::uint64_t step, std::uint64_t every = 256) {
    if (step % every == 0) interruption_point();
}

// An interruption point each time the work added since the last one reaches
// `grain` (in the loop's own unit: scores, characters, rows): for loops
// whose steps are too short to pay for a check each and differ in size.
class InterruptionPacer {
public:
    explicit InterruptionPacer(std::int64_t grain) noexcept : grain_(grain) {}

    void add(std::int64_t work) {
        done_ += work;
        if (done_ >= grain_) {
            done_ = 0;
            interruption_point();
        }
    }

private:
    std::int64_t grain_;
    std::int64_t done_ = 0;
};

// Gives the whole pages of a block of memory that only the caller uses and
// is about to free (a long list's storage) back to the system a few
// megabytes at a time, each step after an interruption point: freeing
// hundreds of megabytes at once takes tens of milliseconds. The block's
// contents are lost; the allocator's own words before and after it stay.
// A block of less than a step is left alone.
void release_pages_in_steps(void* data, std::size_t bytes);

// Has the allocator merge the small blocks freed since its last merge. The
// system allocator keeps freed small blocks apart until a request or a free
// of a large block merges all of them at once: after a long list's millions
// of small blocks are freed a step at a time, that one later call would take
// tens of milliseconds between two points. Called after each step, it merges
// that step's blocks only.
void merge_freed_blocks();

// Destroys a long list's items from the back, `every` at a time, each
// batch followed by an interruption point, and frees the list, a large
// storage's pages in steps: letting go of a document's worth of inputs
// (millions of strings) at once takes a tenth of a second or more. A list of
// at most `every` items in a small storage goes at once, without a point.
// Whatever a point throws leaves the rest to the list's own destructor.
template <typename T>
void release_in_steps(std::vector<T>& items, std::size_t every = kWordsPerInterruptionPoint) {
    if constexpr (!std::is_trivially_destructible_v<T>) {
        while (items.size() > every) {
            items.erase(items.end() - static_cast<std::ptrdiff_t>(every), items.end());
            merge_freed_blocks();
            interruption_point();
        }
    }
    items.clear();
    release_pages_in_steps(items.data(), items.capacity() * sizeof(T));
    std::vector<T>().swap(items);
}

// The same for a list of lists (the words of every sentence, their tags),
// from the back, with a point each time about `every` items of the inner
// lists have gone; a long inner list goes in steps itself.
template <typename T>
void release_in_steps(std::vector<std::vector<T>>& lists, std::size_t every = kWordsPerInterruptionPoint) {
    std::size_t done = 0;
    while (!lists.empty()) {
        done += lists.back().size() + 1;
        release_in_steps(lists.back(), every);
        lists.pop_back();
        if (done >= every) {
            done = 0;
            merge_freed_blocks();
            interruption_point();
        }
    }
    release_pages_in_steps(lists.data(), lists.capacity() * sizeof(std::vector<T>));
    std::vector<std::vector<T>>().swap(lists);
}

// A copy of a list of plain values (ids, offsets), with room for at least
// `capacity` items, made a step at a time, each step after the first after
// an interruption point: copying a list of tens of millions at once takes
// tens of milliseconds.
template <typename T>
std::vector<T> copy_in_steps(const std::vector<T>& items, std::size_t capacity = 0) {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr std::size_t kStep = std::size_t{1} << 16;
    std::vector<T> copy;
    copy.reserve(std::max(capacity, items.size()));
    for (std::size_t first = 0; first < items.size(); first += kStep) {
        if (first > 0) interruption_point();
        copy.insert(copy.end(), items.begin() + static_cast<std::ptrdiff_t>(first),
                    items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), first + kStep)));
    }
    return copy;
}

// Room for at least `wanted` items in a list of plain values, made as
// push_back makes it (the capacity at least doubles), but a long list is
// copied into its new storage by copy_in_steps and its old storage let go of
// in steps: growing a list of tens of millions at once takes tens of
// milliseconds. A point's exception leaves the list as it was.
template <typename T>
void reserve_in_steps(std::vector<T>& items, std::size_t wanted) {
    if (wanted <= items.capacity()) return;
    const std::size_t capacity = std::max(wanted, 2 * items.capacity());
    if (items.size() <= kWordsPerInterruptionPoint * 64) {
        items.reserve(capacity);
        return;
    }
    std::vector<T> grown = copy_in_steps(items, capacity);
    release_in_steps(items);
    items = std::move(grown);
}

// The same for a map (an index of a call's distinct words, its sentences'
// lists): `every` entries at a time, then the map.
template <typename Map>
    requires requires { typename Map::key_type; typename Map::mapped_type; }
void release_in_steps(Map& map, std::size_t every = kWordsPerInterruptionPoint) {
    while (map.size() > every) {
        map.erase(map.begin(), std::next(map.begin(), static_cast<std::ptrdiff_t>(every)));
        merge_freed_blocks();
        interruption_point();
    }
    Map().swap(map);
}

}  // namespace detail

}  // namespace lintara
