// Where a loading failure arose, recorded on the error as it leaves a
// processor's loading or a model index lookup.

#include "lintara/loading_context.hpp"

#include <utility>

namespace lintara {
namespace {

const std::string kNoProcessor;
const std::filesystem::path kNoPath;

}  // namespace

// With no site recorded, each accessor returns a reference to one of the shared empty values
// above, so callers always get a valid reference rather than a temporary.
const std::string& LoadingContext::processor() const noexcept {
    return site_ ? site_->processor : kNoProcessor;
}

const std::filesystem::path& LoadingContext::bundle_path() const noexcept {
    return site_ ? site_->bundle : kNoPath;
}

const std::filesystem::path& LoadingContext::model_index_path() const noexcept {
    return site_ ? site_->index_file : kNoPath;
}

// Returns an empty string when no site is set or the processor name is empty. A non-empty
// index_file takes priority. For processor "tok" with index file "/m/index.json" the result is
// "while resolving the 'tok' processor in model index /m/index.json".
std::string LoadingContext::loading_note() const {
    if (!site_ || site_->processor.empty()) return {};
    const bool index = !site_->index_file.empty();
    std::string note = index ? "while resolving the '" : "while loading the '";
    note.append(site_->processor);
    note.append(index ? "' processor in model index " : "' processor from bundle ");
    note.append(index ? site_->index_file.native() : site_->bundle.native());
    return note;
}

void LoadingContext::set_loading_bundle(std::string processor, std::filesystem::path bundle) {
    // Each setter replaces the whole site with a new immutable Site and leaves the other path
    // empty, which is how loading_note tells a bundle site from an index site.
    site_ = std::make_shared<const Site>(Site{std::move(processor), std::move(bundle), {}});
}

void LoadingContext::set_loading_model_index(std::string processor,
                                             std::filesystem::path index_file) {
    site_ = std::make_shared<const Site>(Site{std::move(processor), {}, std::move(index_file)});
}

}  // namespace lintara
