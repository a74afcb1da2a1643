// The example model directory (tests/fixtures/example_models.py) with
// coreference over the test encoder, and the pipeline of every processor
// loaded from it once per test program.

#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "lintara/pipeline.hpp"
#include "tests/cpp/fixture_scripts.hpp"
#include "tests/cpp/models/coref_test_support.hpp"

namespace lintara::testing {

inline const std::vector<std::string>& every_processor() {
    static const std::vector<std::string> names = {"langid", "tokenize",     "mwt",   "pos",     "lemma", "depparse",
                                                   "ner",    "sentiment",    "constituency", "coref", "morphseg"};
    return names;
}

inline const std::filesystem::path& example_models() {
    static const std::filesystem::path dir =
        fixture_set("example-models", coref_encoder_package().string(), [](const std::filesystem::path& out) {
            run_fixture_script("example_models.py", {out.string(), coref_encoder_package().string()});
        });
    return dir;
}

// The pipeline of every processor; its processors are the ones run alone.
inline const Pipeline& everything() {
    static const Pipeline pipeline("en", every_processor(), "default", example_models(), "1.14.0", false, {});
    return pipeline;
}

inline const Processor& processor(const std::string& name) {
    for (const auto& p : everything().processors()) {
        if (p->name() == name) return *p;
    }
    throw std::logic_error("no processor " + name);
}

}  // namespace lintara::testing
