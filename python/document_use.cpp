// Documents held by a computing call, and the check that keeps Python away
// from them meanwhile. Everything here runs with the interpreter lock held,
// which is what makes the plain marks safe: the thread that computes never
// reads or writes them (replacing a storage's content leaves them alone).
#include <memory>
#include <stdexcept>
#include <vector>

#include "lintara/document.hpp"
#include "lintara/storage.hpp"
#include "python/bindings.hpp"

namespace lintara::detail {

void ensure_document_usable(const DocumentStorage& storage) {
    if (storage.held_by.holder != nullptr) {
        throw std::runtime_error("the document is in use by a call on another thread");
    }
}

DocumentsHeld::DocumentsHeld(const Document& document) { hold(document.storage()); }

DocumentsHeld::DocumentsHeld(const std::vector<Document>& documents) {
    held_.reserve(documents.size());
    try {
        for (const Document& document : documents) hold(document.storage());
    } catch (...) {
        release_all();
        throw;
    }
}

DocumentsHeld::~DocumentsHeld() { release_all(); }

void DocumentsHeld::hold(const std::shared_ptr<DocumentStorage>& storage) {
    if (storage->held_by.holder == this) return;
    ensure_document_usable(*storage);
    storage->held_by.holder = this;
    held_.push_back(storage);
}

void DocumentsHeld::release_all() noexcept {
    for (const std::shared_ptr<DocumentStorage>& storage : held_) storage->held_by.holder = nullptr;
    held_.clear();
}

}  // namespace lintara::detail
