// Marks on the documents that Python code is using, so that a document never
// changes under a use that has begun:
//
// - a computing call holds its documents from before it lets the interpreter
//   lock go until it has the lock back (DocumentsHeld): meanwhile every other
//   use of them, a read included, is refused;
// - a read that builds Python objects from a document (its dictionary or text
//   form) holds it for the read's whole length (DocumentRead): creating an
//   object may run Python code (a finalizer, a gc callback) that lets the lock
//   go, so other threads may run meanwhile; they may read the document too,
//   but a call given it, and every write to it, are refused.
//
// Refusals throw std::runtime_error "the document is in use by a call on
// another thread". Holds are taken and released with the interpreter lock
// held; the marks live in the storage (DocumentStorage::held_by).
//
// Every hold is also registered process-wide with the thread that took it, so
// that the child of a fork, which keeps the forking thread alone, can drop the
// holds of the threads it does not have (drop_holds_of_other_threads); the
// registry is the only state here that outlives a call, and the fork handler
// locks it (lock_hold_registry) so that it is never copied half-changed.
//
// No Python here: the module's tests drive these classes directly.
#pragma once

#include <pthread.h>

#include <memory>
#include <vector>

#include "lintara/document.hpp"
#include "lintara/storage.hpp"

namespace lintara::detail {

// Throws "the document is in use by a call on another thread" while a call
// holds the document of `storage`.
void ensure_document_usable(const DocumentStorage& storage);

// Also while a read holds it: for writes.
void ensure_document_writable(const DocumentStorage& storage);

// One registered hold; the registry links them. A hold changes its marks and
// its registration together, under the registry's lock.
class DocumentHold {
public:
    DocumentHold(const DocumentHold&) = delete;
    DocumentHold& operator=(const DocumentHold&) = delete;

protected:
    DocumentHold() = default;
    ~DocumentHold() = default;

    // With the registry locked: adds this hold, taken by the calling thread,
    // and removes it.
    void enlist() noexcept;
    void delist() noexcept;

private:
    // Clears this hold's marks (the registry is locked); the hold is then
    // delisted and never used again, its thread being gone.
    virtual void abandon() noexcept = 0;

    friend void drop_holds_of_other_threads() noexcept;

    DocumentHold* previous_ = nullptr;
    DocumentHold* next_ = nullptr;
    pthread_t thread_{};
};

// The documents of one computing call. A document given twice is held once.
// Refuses (holding nothing) when a call or a read holds one of them; marks
// nothing before everything it needs is allocated, so that running out of
// memory leaves no mark behind.
class DocumentsHeld final : public DocumentHold {
public:
    explicit DocumentsHeld(const Document& document);
    explicit DocumentsHeld(const std::vector<Document>& documents);
    ~DocumentsHeld();

private:
    void hold(const std::shared_ptr<DocumentStorage>& storage);
    void release_all() noexcept;
    void abandon() noexcept override;

    std::vector<std::shared_ptr<DocumentStorage>> held_;
};

// A read of one document. Refuses while a call holds it; other reads may
// overlap.
class DocumentRead final : public DocumentHold {
public:
    explicit DocumentRead(std::shared_ptr<DocumentStorage> storage);
    ~DocumentRead();

private:
    void abandon() noexcept override;

    std::shared_ptr<DocumentStorage> storage_;
};

// For fork handlers: the registry's lock, taken before a fork and released
// after it in both processes.
void lock_hold_registry() noexcept;
void unlock_hold_registry() noexcept;

// In the child of a fork: releases the holds of every thread but the calling
// one. Call with the registry locked (as the fork's child handler has it).
void drop_holds_of_other_threads() noexcept;

}  // namespace lintara::detail
