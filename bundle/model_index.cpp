// The model index: model_dir/<resources version>/<language>/index.json maps
// each processor and package to the directory of its bundle.

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "bundle/manifest_values.hpp"
#include "lintara/allocation_failure.hpp"
#include "lintara/bundle.hpp"
#include "lintara/json.hpp"

namespace lintara {

void validate_model_identifier(std::string_view value, std::string_view what) {
    bool valid = !value.empty() && value != "." && value != "..";
    for (const char c : value) {
        if (!valid) break;
        valid = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    }
    if (!valid) {
        std::string message = "invalid ";
        message.append(what).append(": ").append(value);
        throw ModelBundleError(message);
    }
}

namespace {

// The bundle that the index file names for processor and package, as a path
// under the index file's directory.
std::filesystem::path find_bundle(const std::filesystem::path& index_file,
                                  std::string_view resources_version, std::string_view language,
                                  std::string_view processor, std::string_view package) {
    const std::filesystem::path index_dir = index_file.parent_path();
    const std::string text = detail::load_text_file(index_file);
    detail::require_utf8_json(text, index_file);
    const detail::JsonValue index = detail::parse_json(text);

    if (index.at("format", "index").as_string() != "lintara-model-index" ||
        index.at("format_version", "index").as_integer() != 1) {
        throw ModelBundleError("unsupported model index format");
    }
    if (index.at("resources_version", "index").as_string() != resources_version ||
        index.at("language", "index").as_string() != language) {
        throw ModelBundleError("model index identity does not match requested model");
    }

    const bool any_package = package == "default";
    std::vector<std::filesystem::path> candidates;
    for (const detail::JsonValue& entry : index.at("bundles", "index").as_array("index.bundles")) {
        if (entry.at("processor", "index.bundles[]").as_string() != processor) continue;
        if (entry.at("package", "index.bundles[]").as_string() != package && !any_package) continue;
        const detail::JsonValue& path = entry.at("path", "index.bundles[]");
        candidates.push_back(index_dir / detail::bundle_relative_path(path, "index.bundles[].path"));
    }

    if (candidates.empty()) {
        std::string message = "no converted bundle for ";
        message.append(language).append("/").append(processor).append("/").append(package);
        throw ModelBundleError(message);
    }
    if (candidates.size() > 1) {
        std::string message = "package '";
        message.append(package).append("' is ambiguous for converted processor '");
        message.append(processor).append("'");
        throw ModelBundleError(message);
    }
    return candidates.front();
}

}  // namespace

std::filesystem::path resolve_model_bundle(const std::filesystem::path& model_dir,
                                           std::string_view resources_version,
                                           std::string_view language, std::string_view processor,
                                           std::string_view package) {
    validate_model_identifier(resources_version, "resources version");
    validate_model_identifier(language, "language");
    validate_model_identifier(processor, "processor");
    validate_model_identifier(package, "package");

    // Every error of reading or searching the index names the processor and
    // the index file; so does running out of memory from the moment the
    // index file's path is made, as an AllocationFailure (one that keeps the
    // path from being made names it as the model directory gives it).
    std::filesystem::path index_file;
    const auto with_site = [&](LoadingContext& error) {
        error.set_loading_model_index(
            std::string(processor),
            index_file.empty() ? model_dir / resources_version / language / "index.json" : index_file);
    };
    try {
        index_file = detail::absolute_directory(model_dir, "model directory") / resources_version /
                     language / "index.json";
        return find_bundle(index_file, resources_version, language, processor, package);
    } catch (const detail::JsonError& error) {
        ModelBundleError refusal(error.what());
        with_site(refusal);
        throw refusal;
    } catch (ModelBundleError& error) {
        // A model directory refused before the index is known names none.
        if (!index_file.empty()) with_site(error);
        throw;
    } catch (detail::AllocationFailure& error) {
        with_site(error);
        throw;
    } catch (const std::bad_alloc& error) {
        detail::AllocationFailure failure(error.what());
        with_site(failure);
        throw std::move(failure);
    }
}

}  // namespace lintara
