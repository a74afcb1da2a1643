// Marks on documents in use, and the registry of holds that a forked child
// clears (see document_holds.hpp).
#include "python/document_holds.hpp"

#include <mutex>
#include <stdexcept>
#include <utility>

namespace lintara::detail {
namespace {

// The process's holds, linked through the holds themselves (which live on
// their threads' stacks), and the lock that a fork takes. Process-wide, as a
// fork is.
struct HoldRegistry {
    std::mutex mutex;
    DocumentHold* first = nullptr;
};

HoldRegistry& registry() {
    static HoldRegistry instance;
    return instance;
}

[[noreturn]] void throw_in_use() {
    throw std::runtime_error("the document is in use by a call on another thread");
}

}  // namespace

void ensure_document_usable(const DocumentStorage& storage) {
    if (storage.held_by.holder != nullptr) throw_in_use();
}

void ensure_document_writable(const DocumentStorage& storage) {
    if (storage.held_by.holder != nullptr || storage.held_by.readers != 0) throw_in_use();
}

void DocumentHold::enlist() noexcept {
    HoldRegistry& holds = registry();
    thread_ = pthread_self();
    previous_ = nullptr;
    next_ = holds.first;
    if (next_ != nullptr) next_->previous_ = this;
    holds.first = this;
}

void DocumentHold::delist() noexcept {
    HoldRegistry& holds = registry();
    if (previous_ != nullptr) {
        previous_->next_ = next_;
    } else {
        holds.first = next_;
    }
    if (next_ != nullptr) next_->previous_ = previous_;
    previous_ = next_ = nullptr;
}

DocumentsHeld::DocumentsHeld(const Document& document)
    : DocumentsHeld(std::vector<Document>{document}) {}

DocumentsHeld::DocumentsHeld(const std::vector<Document>& documents) {
    // Everything that allocates comes before the first mark.
    held_.reserve(documents.size());
    const std::lock_guard<std::mutex> lock(registry().mutex);
    try {
        for (const Document& document : documents) hold(document.storage());
    } catch (...) {
        release_all();
        throw;
    }
    enlist();
}

DocumentsHeld::~DocumentsHeld() {
    const std::lock_guard<std::mutex> lock(registry().mutex);
    release_all();
    delist();
}

void DocumentsHeld::hold(const std::shared_ptr<DocumentStorage>& storage) {
    if (storage->held_by.holder == this) return;
    ensure_document_writable(*storage);
    held_.push_back(storage);  // within the reserved capacity
    storage->held_by.holder = this;
}

void DocumentsHeld::release_all() noexcept {
    for (const std::shared_ptr<DocumentStorage>& storage : held_) {
        if (storage->held_by.holder == this) storage->held_by.holder = nullptr;
    }
    held_.clear();
}

void DocumentsHeld::abandon() noexcept {
    // The vector belongs to a thread that is gone: its storages stay alive
    // (nothing here frees memory), only the marks go.
    for (const std::shared_ptr<DocumentStorage>& storage : held_) {
        if (storage->held_by.holder == this) storage->held_by.holder = nullptr;
    }
}

DocumentRead::DocumentRead(std::shared_ptr<DocumentStorage> storage)
    : storage_(std::move(storage)) {
    const std::lock_guard<std::mutex> lock(registry().mutex);
    ensure_document_usable(*storage_);
    ++storage_->held_by.readers;
    enlist();
}

DocumentRead::~DocumentRead() {
    const std::lock_guard<std::mutex> lock(registry().mutex);
    --storage_->held_by.readers;
    delist();
}

void DocumentRead::abandon() noexcept { --storage_->held_by.readers; }

void lock_hold_registry() noexcept { registry().mutex.lock(); }

void unlock_hold_registry() noexcept { registry().mutex.unlock(); }

void drop_holds_of_other_threads() noexcept {
    const pthread_t self = pthread_self();
    DocumentHold* hold = registry().first;
    while (hold != nullptr) {
        DocumentHold* const next = hold->next_;
        if (pthread_equal(hold->thread_, self) == 0) {
            hold->abandon();
            hold->delist();
        }
        hold = next;
    }
}

}  // namespace lintara::detail
