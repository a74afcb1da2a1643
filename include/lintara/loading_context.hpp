#pragma once

// Where a loading failure arose: which processor was being loaded, and from
// which bundle directory or model index file. Every error class that loading
// a model can raise carries one, so a caller of a pipeline that loads several
// bundles can tell which of them failed; the message (what()) stays exactly
// what the failing check wrote.

#include <filesystem>
#include <memory>
#include <string>

namespace lintara {

// A base of the library's error classes (ModelBundleError and the model
// families' errors, detail::JsonError, WordPieceError, SubwordError,
// TransformerError) and of detail::AllocationFailure, its std::bad_alloc.
// Empty when the error is made; a processor's loading constructor records its
// name and bundle directory in any such error that leaves it, and
// resolve_model_bundle records the processor and the index file in any error
// of reading or searching the model index. The error is caught by reference
// and rethrown as it is, so its class never changes. Running out of memory
// there without one (a plain std::bad_alloc, ATen's allocator failing) leaves
// as an AllocationFailure, a std::bad_alloc with the same message, that
// records them. Catch `const LoadingContext&` beside the error's own class
// (or std::bad_alloc) to read it; the class is polymorphic, so a caught
// `const LoadingContext&` reaches the error itself too, its message through
// dynamic_cast<const std::exception*>.
class LoadingContext {
public:
    // The processor being loaded, such as "pos"; empty when the error did not
    // leave a processor's loading or a model index lookup.
    const std::string& processor() const noexcept;
    // The bundle directory the processor was loaded from; empty unless the
    // failure arose while loading it.
    const std::filesystem::path& bundle_path() const noexcept;
    // The model index file ("index.json") searched for the processor's
    // bundle; empty unless the failure arose while reading or searching it.
    const std::filesystem::path& model_index_path() const noexcept;
    // One line naming both, empty when no processor is recorded:
    //   "while loading the '<processor>' processor from bundle <bundle_path>"
    //   "while resolving the '<processor>' processor in model index <model_index_path>"
    std::string loading_note() const;

    // Record the processor and where it was loaded from, replacing anything
    // recorded before.
    void set_loading_bundle(std::string processor, std::filesystem::path bundle);
    void set_loading_model_index(std::string processor, std::filesystem::path index_file);

protected:
    LoadingContext() noexcept = default;
    LoadingContext(const LoadingContext&) noexcept = default;
    LoadingContext& operator=(const LoadingContext&) noexcept = default;
    // Virtual, which makes the class polymorphic: dynamic_cast from it to the
    // error's other bases (std::exception) works. (Protected: an error is
    // never destroyed through this base.)
    virtual ~LoadingContext() = default;

private:
    struct Site {
        std::string processor;
        std::filesystem::path bundle;
        std::filesystem::path index_file;
    };
    // Shared, so that copying an error (as throwing may) never throws.
    std::shared_ptr<const Site> site_;
};

}  // namespace lintara
