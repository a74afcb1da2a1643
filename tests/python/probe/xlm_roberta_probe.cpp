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

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "encoders/subword/xlm_roberta_internal.hpp"

namespace {

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    }
    return out;
}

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
    std::vector<std::string> pieces;
    std::vector<float> scores;
    std::ifstream piece_file(argv[1]);
    for (std::string line; std::getline(piece_file, line);) {
        std::istringstream fields(line);
        std::string hex, score;
        fields >> hex >> score;
        pieces.push_back(from_hex(hex));
        scores.push_back(std::strtof(score.c_str(), nullptr));
    }
    std::ifstream charsmap_file(argv[2], std::ios::binary);
    const std::vector<std::uint8_t> charsmap{std::istreambuf_iterator<char>(charsmap_file),
                                             std::istreambuf_iterator<char>()};
    const lintara::XLMRobertaTokenizer tokenizer(std::move(pieces), std::move(scores), charsmap,
                                                 std::stoll(argv[3]), "<s>", "</s>");
    const auto& impl = lintara::detail::XLMRobertaAccess::impl(tokenizer);
    std::ifstream texts(argv[4]);
    for (std::string line; std::getline(texts, line);) {
        const std::string text = from_hex(line);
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
