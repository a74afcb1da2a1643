/*
 * Tests how resolve_model_bundle turns a model directory, a resources version, a language, a
 * processor and a package into a bundle directory. The bundle directory is listed in the
 * index.json under <model dir>/<version>/<language>. SetUpTestSuite builds one shared fixture for
 * the whole suite: each "{root}" in kIndexes is replaced with the fixture's models path,
 * run_bundle_writer writes the indexes, and a malformed sv index is then written by hand. The
 * tests check successful lookups and the exact error text of each refusal, in the order the checks
 * are made. Further suites, each in its own TempDir, cover index files that are not regular files
 * or are too large, paths the system cannot resolve, and identifier validation.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "../bundle_writer.hpp"
#include "../in_child.hpp"
#include "bundle/text_files.hpp"
#include "lintara/bundle.hpp"

namespace {

namespace fs = std::filesystem;
using lintara::ModelBundleError;
using lintara::resolve_model_bundle;
using lintara::testing::TempDir;

// Each language directory of resources version 1.14.0 holds one index.
constexpr const char* kIndexes = R"([
  {"index": "{root}", "resources_version": "1.14.0", "language": "en", "bundles": [
    {"processor": "tokenize", "package": "combined", "path": "tokenize/combined"},
    {"processor": "pos", "package": "default", "path": "pos/default"},
    {"processor": "pos", "package": "ewt", "path": "pos/ewt"},
    {"processor": "lemma"},
    {"processor": "ner", "package": "ontonotes", "path": "."},
    {"processor": "depparse", "package": "gum", "path": "missing/bundle"},
    {"processor": "depparse", "package": "ewt", "path": "depparse/ewt"},
    {"processor": "depparse", "package": "ewt", "path": "depparse/ewt-again"},
    {"processor": "mwt", "path": "mwt/default"},
    {"processor": "sentiment", "package": "sst", "path": "../sentiment"},
    {"processor": "constituency", "package": "wsj", "path": "/srv/constituency"},
    {"processor": "coref", "package": "ontonotes", "path": ""}]},
  {"index": "{root}", "resources_version": "1.14.0", "language": "fr",
   "edits": [{"path": ["format"], "value": "Lintara-Model-Index"}]},
  {"index": "{root}", "resources_version": "1.14.0", "language": "de",
   "edits": [{"path": ["format_version"], "value": 2}]},
  {"index": "{root}", "resources_version": "1.14.0", "language": "it",
   "edits": [{"path": ["language"], "value": "IT"}]},
  {"index": "{root}", "resources_version": "1.14.0", "language": "es",
   "edits": [{"path": ["resources_version"], "value": "1.14"}]},
  {"index": "{root}", "resources_version": "1.14.0", "language": "nl",
   "edits": [{"path": ["bundles"], "value": {}}]},
  {"index": "{root}", "resources_version": "1.14.0", "language": "pt",
   "edits": [{"path": ["format"], "delete": true}]},
  {"index": "{root}", "resources_version": "1.14.0", "language": "ru",
   "bundles": [{"processor": 7, "package": "x", "path": "x"}]},
  {"index": "{root}", "resources_version": "1.14.0", "language": "pl",
   "bundles": [{"processor": "pos", "package": "x", "path": 7}]}
])";

class ModelIndexTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The lambda receives the fixture directory. It writes every index beneath dir/models,
        // which matches what models() later returns.
        dir_ = lintara::testing::fixture_set("model-index", kIndexes, [](const fs::path& dir) {
            std::string jobs = kIndexes;
            const std::string root = (dir / "models").string();
            // The search restarts from the front after each replacement, so every "{root}" is
            // replaced. The 6 in the next line is the length of "{root}".
            for (auto at = jobs.find("{root}"); at != std::string::npos; at = jobs.find("{root}")) {
                jobs.replace(at, 6, root);
            }
            lintara::testing::run_bundle_writer(jobs, dir);
            // This index is cut off after '[', so the parser fails on the '}' at offset 12
            // (counting from the '{' at 0). That is the "JSON byte 12" expected in
            // RefusesWithItsMessages.
            lintara::testing::write_file(dir / "models" / "1.14.0" / "sv" / "index.json",
                                         "{\"format\": [}");
        });
    }

    static fs::path models() { return dir_ / "models"; }
    // A bundle path taken from an index is joined to this directory, for example index_dir("en") /
    // "pos/ewt".
    static fs::path index_dir(const char* language) { return models() / "1.14.0" / language; }

    // Shared by every test of the suite. It is only valid after SetUpTestSuite has run.
    static fs::path dir_;
};

fs::path ModelIndexTest::dir_;

// Each expected path is the "en" index directory joined with the entry's path exactly as written.
// For example, ner's "." stays as en/".", and the gum depparse entry resolves even though its
// directory is never created. That entry also resolves even though two other depparse entries
// share the package "ewt", so duplicates only matter for the package that is asked for.
TEST_F(ModelIndexTest, ResolvesEntriesByProcessorAndPackage) {
    const fs::path en = index_dir("en");
    const struct {
        const char* processor;
        const char* package;
        fs::path expected;
    } cases[] = {
        // "default" takes the one entry of a processor whatever its package.
        {"tokenize", "default", en / "tokenize/combined"},
        {"tokenize", "combined", en / "tokenize/combined"},
        {"pos", "ewt", en / "pos/ewt"},
        // The directory is neither normalised nor tested for existence.
        {"ner", "default", en / "."},
        {"depparse", "gum", en / "missing/bundle"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.processor) + "/" + c.package);
        EXPECT_EQ(resolve_model_bundle(models(), "1.14.0", "en", c.processor, c.package), c.expected);
    }
}

TEST_F(ModelIndexTest, ReturnsAnAbsolutePathForARelativeModelDirectory) {
    // The working directory is restored before the comparison. EXPECT_NO_THROW does not return
    // early, so later tests always run from the original directory.
    const fs::path saved = fs::current_path();
    fs::current_path(dir_);
    fs::path resolved;
    EXPECT_NO_THROW(resolved = resolve_model_bundle("models", "1.14.0", "en", "pos", "ewt"));
    fs::current_path(saved);
    // A relative "models" given while the working directory is dir_ must come back as the same
    // absolute path that models() builds.
    EXPECT_EQ(resolved, index_dir("en") / "pos/ewt");
}

TEST_F(ModelIndexTest, RefusesWithItsMessages) {
    // Each row names the error for one refusal. Several rows carry more than one fault, which pins
    // down which check runs first. In the first row the version and the language are both invalid,
    // and only the version is reported. In the second row, "po/s" is hidden by the invalid
    // language.
    const struct {
        const char* version;
        const char* language;
        const char* processor;
        const char* package;
        std::string message;
    } cases[] = {
        // Identifiers are checked first, in argument order.
        {"../1.14.0", "..", "pos", "ewt", "invalid resources version: ../1.14.0"},
        {"1.14.0", "..", "po/s", "ewt", "invalid language: .."},
        {"1.14.0", "en", "/pos", "ewt", "invalid processor: /pos"},
        {"1.14.0", "en", "pos", "", "invalid package: "},
        {"1.14.0", "xx", "pos", "ewt",
         "cannot open JSON file: " + (index_dir("xx") / "index.json").string()},
        {"1.14.0", "sv", "pos", "ewt", "unexpected JSON token at JSON byte 12"},
        {"1.14.0", "pt", "pos", "ewt", "missing JSON key 'format' at index"},
        {"1.14.0", "fr", "pos", "ewt", "unsupported model index format"},
        {"1.14.0", "de", "pos", "ewt", "unsupported model index format"},
        {"1.14.0", "it", "pos", "ewt", "model index identity does not match requested model"},
        {"1.14.0", "es", "pos", "ewt", "model index identity does not match requested model"},
        {"1.14.0", "nl", "pos", "ewt", "expected JSON array at index.bundles"},
        {"1.14.0", "ru", "pos", "ewt", "expected JSON string"},
        {"1.14.0", "pl", "pos", "x", "expected JSON string at index.bundles[].path"},
        // Entries of other processors may lack keys; the requested one may not.
        {"1.14.0", "en", "lemma", "default", "missing JSON key 'package' at index.bundles[]"},
        {"1.14.0", "en", "mwt", "default", "missing JSON key 'package' at index.bundles[]"},
        {"1.14.0", "en", "pos", "gsd", "no converted bundle for en/pos/gsd"},
        {"1.14.0", "en", "langid", "default", "no converted bundle for en/langid/default"},
        {"1.14.0", "en", "pos", "default", "package 'default' is ambiguous for converted processor 'pos'"},
        {"1.14.0", "en", "depparse", "ewt", "package 'ewt' is ambiguous for converted processor 'depparse'"},
        {"1.14.0", "en", "sentiment", "sst",
         "bundle path may not traverse parents at index.bundles[].path"},
        {"1.14.0", "en", "constituency", "wsj",
         "bundle path must be non-empty and relative at index.bundles[].path"},
        {"1.14.0", "en", "coref", "ontonotes",
         "bundle path must be non-empty and relative at index.bundles[].path"},
    };
    // The rows below the identifier rows go in order: a missing index, unparsable JSON, a missing
    // or wrong "format" or "format_version", and an identity mismatch ("IT" is not "it", "1.14" is
    // not "1.14.0"). Then come rows for a non-array "bundles" and a non-string processor (reported
    // without a location) or path. The last rows are for the "en" entries: a missing package, no
    // match, two matches, and paths that climb to a parent, are absolute, or are empty.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            resolve_model_bundle(models(), c.version, c.language, c.processor, c.package);
            // Reaching this line means no exception was thrown, which counts as a failure for
            // every row.
            ADD_FAILURE() << "resolved";
        } catch (const ModelBundleError& error) {
            // The whole message is compared, including the location suffix such as "at
            // index.bundles[].path".
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// The index is outside input: a FIFO, a device or an oversized file in its
// place is refused at once, without waiting for a writer or reading it. Each
// lookup runs in a child process, so that one that blocks or reads without end
// fails instead of hanging the test.
TEST(ModelIndexFiles, RefusesWhatIsNotARegularFileOfBoundedSize) {
    // A fresh directory holds one language directory per case, so the cases cannot see one
    // another's index files.
    TempDir local;
    const struct {
        const char* language;
        std::function<void(const fs::path&)> make;  // makes the index file
        const char* message;  // before the index path
    } cases[] = {
        {"fifo", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); },
         "cannot read JSON file: "},
        {"zero", [](const fs::path& file) { fs::create_symlink("/dev/zero", file); },
         "cannot read JSON file: "},
        {"urandom", [](const fs::path& file) { fs::create_symlink("/dev/urandom", file); },
         "cannot read JSON file: "},
        // Sparse: it takes no room on disk, and is never read.
        {"oversized",
         [](const fs::path& file) {
             // One byte is written first, then truncate extends the file to one byte past
             // kMaxJsonFileBytes. The file is sparse, so only the size check can refuse it.
             lintara::testing::write_file(file, "{");
             ASSERT_EQ(::truncate(file.c_str(),
                                  static_cast<::off_t>(lintara::detail::kMaxJsonFileBytes + 1)),
                       0);
         },
         "JSON file is too large: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        // The case name doubles as the language, so each case gets its own index path.
        const fs::path file = local / "models" / "1.14.0" / c.language / "index.json";
        fs::create_directories(file.parent_path());
        c.make(file);
        // Each lookup runs in a child process. outcome.finished being false means the child never
        // returned a result, for example because it blocked on the FIFO. text carries either the
        // error message or "resolved".
        const lintara::testing::ChildOutcome outcome = lintara::testing::run_in_child([&] {
            try {
                resolve_model_bundle(local / "models", "1.14.0", c.language, "pos", "default");
                return std::string("resolved");
            } catch (const ModelBundleError& error) {
                return std::string(error.what());
            }
        });
        EXPECT_TRUE(outcome.finished) << outcome.text;
        // The FIFO and both device links get "cannot read JSON file:", while the oversized file
        // gets its own message. Each message ends with the index path as built, not with the
        // target of a link.
        EXPECT_EQ(outcome.text, c.message + file.string());
    }
}

// A model directory or index the system cannot resolve (a link loop, a name
// longer than the system allows) fails with the path and the system's
// reason, as a bundle directory does; a missing index has no reason to give
// beyond its path; an empty model directory names nothing.
TEST(ModelIndexFiles, UnresolvablePathsAreRefusedWithThePathAndTheReason) {
    TempDir local;
    const fs::path looping_index = local / "models" / "1.14.0" / "en" / "index.json";
    fs::create_directories(looping_index.parent_path());
    // The link is named index.json and points to "index.json" in its own directory, that is, to
    // itself. Opening it therefore hits the link-loop error.
    fs::create_symlink("index.json", looping_index);
    // local/loop points to itself, so the loop is met while walking the model directory rather
    // than at the index.
    fs::create_symlink("loop", local / "loop");
    lintara::testing::write_file(local / "file", "not a directory");
    // A single path component of 300 characters, too long for a file name on the system, which
    // produces "File name too long".
    const fs::path long_name = local / std::string(300, 'm');
    const struct {
        // The cases with a reason end it with ": " and the system's text. A missing path, or a
        // regular file used as a directory, ends with the path alone. An empty model directory is
        // refused before any index path is built.
        fs::path model_dir;
        std::string message;
    } cases[] = {
        {local / "models",
         "cannot open JSON file: " + looping_index.string() + ": Too many levels of symbolic links"},
        {local / "loop", "cannot open JSON file: " + (local / "loop/1.14.0/en/index.json").string() +
                             ": Too many levels of symbolic links"},
        {long_name, "cannot open JSON file: " + (long_name / "1.14.0/en/index.json").string() +
                        ": File name too long"},
        {local / "absent", "cannot open JSON file: " + (local / "absent/1.14.0/en/index.json").string()},
        {local / "file", "cannot open JSON file: " + (local / "file/1.14.0/en/index.json").string()},
        {"", "model directory path is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.model_dir);
        try {
            resolve_model_bundle(c.model_dir, "1.14.0", "en", "pos", "default");
            ADD_FAILURE() << "resolved";
        } catch (const ModelBundleError& error) {
            EXPECT_EQ(error.what(), c.message);
        }
    }
}

// "..." passes because only "." and ".." are refused among names made of dots. The second argument
// becomes the word in the message, as in "invalid language: ".
TEST(ModelIdentifier, AcceptsOnlyPlainAsciiNames) {
    for (const char* valid : {"1.14.0", "zh-hans_gsd", "...", "a", "A-Z_0.9"}) {
        EXPECT_NO_THROW(lintara::validate_model_identifier(valid, "package")) << valid;
    }
    // Refused: the empty name, the two dot names, a slash, a space, non-ASCII bytes, a backslash
    // and a trailing newline.
    for (const char* invalid : {"", ".", "..", "a/b", "a b", "caf\xc3\xa9", "a\\b", "en\n"}) {
        SCOPED_TRACE(invalid);
        try {
            lintara::validate_model_identifier(invalid, "language");
            ADD_FAILURE() << "accepted";
        } catch (const ModelBundleError& error) {
            EXPECT_EQ(error.what(), std::string("invalid language: ") + invalid);
        }
    }
}

}  // namespace
