// Test-only program: runs the XLM-RoBERTa tokenizer over texts for the peer
// comparison in tests/python/test_xlm_roberta_peers.py.
//
//     xlm_roberta_probe PIECES CHARSMAP UNKNOWN_ID TEXTS
//
// PIECES has one line per piece: the piece's bytes in hex, a space, its score
// as a hexadecimal float; CHARSMAP holds the precompiled character map; TEXTS
// one text per line in hex. The cls and sep tokens are "<s>" and "</s>". For
// each text one line: the normalised text in hex, a tab and the ids separated
// by spaces, or "error", a tab and the message.

#include <exception>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "encoders/subword/xlm_roberta_internal.hpp"
#include "tests/fixtures/unigram_model_files.hpp"

namespace {

std::string to_hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : bytes) out += digits[c >> 4], out += digits[c & 15];
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: xlm_roberta_probe PIECES CHARSMAP UNKNOWN_ID TEXTS\n";
        return 2;
    }
    const lintara::XLMRobertaTokenizer tokenizer =
        lintara::testing::UnigramModelFiles(argv[1], argv[2]).tokenizer(std::stoll(argv[3]));
    const auto& impl = lintara::detail::XLMRobertaAccess::impl(tokenizer);
    std::ifstream texts(argv[4]);
    for (std::string line; std::getline(texts, line);) {
        const std::string text = lintara::testing::from_hex(line);
        try {
            const std::string normalized = impl.normalize(text);
            const std::vector<std::int64_t> ids = tokenizer.tokenize(text);
            std::cout << to_hex(normalized) << '\t';
            for (std::size_t i = 0; i < ids.size(); ++i) std::cout << (i ? " " : "") << ids[i];
            std::cout << '\n';
        } catch (const std::exception& e) {
            std::cout << "error\t" << e.what() << '\n';
        }
    }
    return 0;
}
