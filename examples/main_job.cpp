// The main job: runs a "tokenize" pipeline from a model directory over a text
// file and prints the resulting document as CoNLL-U.
//
//     lintara_example MODEL_DIR TEXT_FILE [LANGUAGE]

#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "lintara/pipeline.hpp"

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::cerr << "usage: " << argv[0] << " MODEL_DIR TEXT_FILE [LANGUAGE]\n";
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    if (!in) {
        std::cerr << "cannot read " << argv[2] << "\n";
        return 1;
    }
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    try {
        const lintara::Pipeline pipeline(argc == 4 ? argv[3] : "en", {"tokenize"}, "default",
                                         std::filesystem::path(argv[1]), "1.14.0",
                                         /*verify_model_checksums=*/true, {});
        std::cout << pipeline.process(std::move(text)).to_conll() << "\n";
    } catch (const std::exception& error) {
        std::cerr << "error: " << error.what() << "\n";
        return 1;
    }
    return 0;
}
