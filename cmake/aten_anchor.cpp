// Keeps the model library non-empty; the model sources are globbed beside it.
namespace lintara::detail {
int model_library_anchor() { return 0; }
}  // namespace lintara::detail
