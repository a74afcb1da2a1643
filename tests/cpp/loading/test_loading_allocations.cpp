// Running out of memory while a processor looks up its bundle in a model
// index or loads it, at each allocation in turn: every allocation that fails
// there leaves as a detail::AllocationFailure (a std::bad_alloc) that names
// the processor and the index or the bundle, as every other loading error
// does; only the pipeline's own set-up before its first look-up and its check
// of requirements after its last load name nothing.
//
// This program replaces the global operator new (tests/cpp/failing_new.hpp),
// so it is a test executable of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <new>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "lintara/allocation_failure.hpp"
#include "lintara/bundle.hpp"
#include "lintara/loading_context.hpp"
#include "lintara/pipeline.hpp"
#include "lintara/processor.hpp"
#include "tests/cpp/failing_new.hpp"
#include "tests/cpp/models/tokenizer_test_support.hpp"

namespace lintara {
namespace {

namespace fs = std::filesystem;

// How a load came out with one allocation failing.
struct Point {
    // "." loaded (the failure was let through); "-" std::bad_alloc naming
    // nothing; "r" and "l" an AllocationFailure naming the index or the
    // bundle; "x" anything else.
    char mark = 'x';
    std::string note;
    std::string what;
};

Point point_of(const std::function<void()>& load) {
    Point point;
    try {
        load();
        point.mark = '.';
    } catch (const std::bad_alloc& error) {
        const auto* context = dynamic_cast<const LoadingContext*>(&error);
        point.note = context != nullptr ? context->loading_note() : "";
        point.what = error.what();
        const bool failure = dynamic_cast<const detail::AllocationFailure*>(&error) != nullptr;
        if (point.note.empty()) {
            point.mark = '-';
        } else if (failure && !context->model_index_path().empty()) {
            point.mark = 'r';
        } else if (failure) {
            point.mark = 'l';
        }
    } catch (const std::exception& error) {
        point.what = std::string(typeid(error).name()) + ": " + error.what();
    }
    return point;
}

// `make` then `load(made)`, with each allocation of the load failing in turn
// (those of `make` are not counted): the points in turn, up to the first
// load that failed none.
template <class Made>
std::vector<Point> each_point(const std::function<Made()>& make,
                              const std::function<void(Made&)>& load) {
    std::vector<Point> points;
    for (long n = 0;; ++n) {
        Made made = make();
        testing::failing_new = testing::FailingNew{true, n};
        Point point = point_of([&] { load(made); });
        const bool met = testing::failing_new.failed > 0;
        testing::failing_new.armed = false;
        if (!met) return points;
        points.push_back(std::move(point));
    }
}

std::string marks_of(const std::vector<Point>& points) {
    std::string marks;
    for (const Point& point : points) marks.push_back(point.mark);
    return marks;
}

// The marks without "." (loads that went through), each run of one mark as
// one: "-rlrl-" for "--rr.rll.lrrl--".
std::string runs_of(const std::string& marks) {
    std::string runs;
    for (const char mark : marks) {
        if (mark != '.' && (runs.empty() || runs.back() != mark)) runs.push_back(mark);
    }
    return runs;
}

class LoadingAllocations : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // A tokenizer, a dictionary MWT expander and a dictionary lemmatiser
        // that asks for POS tags, so that loading it chooses its
        // requirements.
        const std::string jobs =
            "[" + testing::tokenizer_bundle_job("<dir>/models/1.14.0/en/tokenize", {}) + R"(,
            {"bundle": "<dir>/models/1.14.0/en/mwt", "processor": "mwt",
             "assets": {"config": {"dict_only": true, "ensemble_dict": false, "vocab_size": 4,
                                   "hidden_dim": 2, "num_layers": 1},
                        "expansion_dict": {"ab": "a b"}, "vocab": {"_unit2id": {}}}},
            {"bundle": "<dir>/models/1.14.0/en/lemma", "processor": "lemma",
             "assets": {"config": {"dict_only": true, "pos": true},
                        "pos_dict": {"*": {"wrote": "write"}}}},
            {"index": "<dir>/models", "resources_version": "1.14.0", "language": "en",
             "bundles": [["tokenize", "default", "tokenize"], ["mwt", "default", "mwt"],
                         ["lemma", "default", "lemma"]]}])";
        dir_ = testing::job_fixture_set("loading-allocations", "bundle_writer.py", jobs);
    }

    static fs::path models() { return dir_ / "models"; }
    static fs::path en() { return models() / "1.14.0" / "en"; }

    static fs::path dir_;
};

fs::path LoadingAllocations::dir_;

// Every note of the points marked `mark` is `note`.
void expect_notes(const std::vector<Point>& points, char mark, const std::string& note) {
    for (std::size_t n = 0; n < points.size(); ++n) {
        if (points[n].mark == mark) {
            EXPECT_EQ(points[n].note, note) << "point " << n;
        }
    }
}

std::string index_note(const std::string& processor, const fs::path& index) {
    return "while resolving the '" + processor + "' processor in model index " + index.string();
}

std::string bundle_note(const std::string& processor, const fs::path& bundle) {
    return "while loading the '" + processor + "' processor from bundle " + bundle.string();
}

// The look-up alone: from its first allocation (the index file's path) to
// its last.
TEST_F(LoadingAllocations, EveryFailedAllocationOfALookUpNamesTheIndex) {
    const std::vector<Point> points = each_point<fs::path>(models, [](fs::path& model_dir) {
        resolve_model_bundle(model_dir, "1.14.0", "en", "mwt", "default");
    });
    const std::string marks = marks_of(points);
    ASSERT_GT(points.size(), 20u);
    EXPECT_EQ(runs_of(marks), "r") << marks;
    expect_notes(points, 'r', index_note("mwt", en() / "index.json"));
}

// Each processor's loading constructor, given its bundle directory (moved
// in, so that the copy of the argument is the caller's): the lemmatiser
// chooses its requirements after its plan is loaded.
TEST_F(LoadingAllocations, EveryFailedAllocationOfAProcessorsLoadNamesTheBundle) {
    const struct {
        std::string name;
        std::function<void(fs::path&)> load;
    } cases[] = {
        {"tokenize", [](fs::path& bundle) { TokenizeProcessor(std::move(bundle), false); }},
        {"mwt", [](fs::path& bundle) { MWTProcessor(std::move(bundle), false); }},
        {"lemma",
         [](fs::path& bundle) {
             const LemmaProcessor lemma(std::move(bundle), false);
             if (lemma.requirements().back() != "pos") throw std::logic_error("pos is not required");
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = en() / c.name;
        const std::vector<Point> points =
            each_point<fs::path>([&] { return bundle; }, c.load);
        const std::string marks = marks_of(points);
        ASSERT_GT(points.size(), 10u);
        EXPECT_EQ(runs_of(marks), "l") << marks;
        expect_notes(points, 'l', bundle_note(c.name, bundle));
    }
}

// A pipeline of two processors: the look-up and the load of each follow one
// another with nothing between them that names neither.
TEST_F(LoadingAllocations, APipelinesLookUpsAndLoadsNameTheirProcessor) {
    const std::vector<Point> points = each_point<fs::path>(models, [](fs::path& model_dir) {
        Pipeline("en", {"tokenize", "mwt"}, "default", model_dir, "1.14.0", false, {});
    });
    const std::string marks = marks_of(points);
    EXPECT_EQ(runs_of(marks), "-rlrl-") << marks;
    const fs::path index = en() / "index.json";
    std::string processor = "tokenize";
    for (std::size_t n = 0; n < points.size(); ++n) {
        // The marks after the first look-up's loading belong to mwt.
        if (points[n].mark == 'r' && n > 0 && points[n - 1].mark == 'l') processor = "mwt";
        if (points[n].mark == 'r') {
            EXPECT_EQ(points[n].note, index_note(processor, index)) << "point " << n;
        } else if (points[n].mark == 'l') {
            EXPECT_EQ(points[n].note, bundle_note(processor, en() / processor)) << "point " << n;
        }
    }
}

}  // namespace
}  // namespace lintara
