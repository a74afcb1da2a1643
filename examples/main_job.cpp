// Builds a document from a text file and prints what it holds. Sentences end
// at full stops, tokens are split at whitespace (a final full stop is a token
// of its own); runs of capitalised words are then tagged as names and the
// entity spans rebuilt from the tags.

#include <cctype>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "lintara/document.hpp"

namespace {

using lintara::Document;
using lintara::SentenceInput;
using lintara::TokenInput;
using lintara::Utf8Text;
using lintara::WordInput;

bool is_space(const std::string& c) { return c == " " || c == "\t" || c == "\n" || c == "\r"; }

TokenInput make_token(std::int32_t id, std::string text, std::int32_t start, std::int32_t end) {
    WordInput word;
    word.id = id;
    word.text = text;
    TokenInput token;
    token.id_start = token.id_end = id;
    token.text = std::move(text);
    token.start_char = start;
    token.end_char = end;
    token.words.push_back(std::move(word));
    return token;
}

// One tag per token: each run of capitalised tokens is a NAME, except a
// single capitalised word at the start of the sentence.
std::vector<std::string> name_tags(const std::vector<std::string>& tokens) {
    auto upper = [&](std::size_t i) {
        return i < tokens.size() && std::isupper(static_cast<unsigned char>(tokens[i][0]));
    };
    auto name = [&](std::size_t i) { return upper(i) && (i > 0 || upper(1)); };
    std::vector<std::string> tags;
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        if (!name(i)) {
            tags.push_back("O");
            continue;
        }
        const bool first = i == 0 || !name(i - 1), last = !name(i + 1);
        tags.push_back(std::string(first ? (last ? "S" : "B") : (last ? "E" : "I")) + "-NAME");
    }
    return tags;
}

std::vector<SentenceInput> split(const std::string& text) {
    const Utf8Text utf8(text);
    std::vector<SentenceInput> sentences(1);
    std::string current;
    std::int32_t start = 0;
    auto finish_token = [&](std::int32_t end) {
        if (current.empty()) return;
        const bool stop = current.size() > 1 && current.back() == '.';
        if (stop) current.pop_back();
        auto& tokens = sentences.back().tokens;
        const auto id = [&] { return static_cast<std::int32_t>(tokens.size() + 1); };
        tokens.push_back(make_token(id(), current, start, stop ? end - 1 : end));
        if (stop) tokens.push_back(make_token(id(), ".", end - 1, end));
        if (tokens.back().text == ".") sentences.emplace_back();
        current.clear();
    };
    const auto count = static_cast<std::int32_t>(utf8.codepoint_count());
    for (std::int32_t i = 0; i < count; ++i) {
        const std::string c = utf8.slice(i, i + 1);
        if (is_space(c)) {
            finish_token(i);
        } else {
            if (current.empty()) start = i;
            current += c;
        }
    }
    finish_token(count);
    if (sentences.back().tokens.empty()) sentences.pop_back();
    return sentences;
}

std::string shown(const std::string& s) {
    std::string out = "\"";
    for (char c : s) out += c == '\n' ? "\\n" : c == '\t' ? "\\t" : std::string(1, c);
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: " << argv[0] << " TEXT_FILE\n";
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    if (!file) {
        std::cerr << "cannot read " << argv[1] << "\n";
        return 1;
    }
    std::stringstream buffer;
    buffer << file.rdbuf();
    try {
        std::string text = buffer.str();
        auto records = split(text);
        Document doc(std::move(text), std::move(records));
        const auto sentences = doc.sentences();
        for (std::uint64_t s = 0; s < sentences.size(); ++s) {
            const auto tokens = sentences.at(static_cast<std::int64_t>(s)).tokens();
            std::vector<std::string> texts;
            for (std::uint64_t t = 0; t < tokens.size(); ++t) {
                texts.push_back(tokens.at(static_cast<std::int64_t>(t)).text());
            }
            const auto tags = name_tags(texts);
            for (std::uint64_t t = 0; t < tokens.size(); ++t) {
                tokens.at(static_cast<std::int64_t>(t)).set_ner(tags[t]);
            }
        }
        doc.rebuild_entities();

        std::cout << "document: " << sentences.size() << " sentences, " << doc.num_tokens()
                  << " tokens, " << doc.num_words() << " words, " << doc.codepoint_count()
                  << " code points\n";
        for (std::uint64_t s = 0; s < sentences.size(); ++s) {
            const auto sentence = sentences.at(static_cast<std::int64_t>(s));
            std::cout << "sentence " << *sentence.sent_id() << ": " << shown(sentence.text()) << "\n";
            const auto tokens = sentence.tokens();
            for (std::uint64_t t = 0; t < tokens.size(); ++t) {
                const auto token = tokens.at(static_cast<std::int64_t>(t));
                std::cout << "  token " << token.index() << " [" << token.start_char().value_or(-1)
                          << ", " << token.end_char().value_or(-1) << ") " << shown(token.text())
                          << " before " << shown(token.spaces_before()) << " after "
                          << shown(token.spaces_after()) << " ner " << token.ner().value_or("_")
                          << "\n";
                const auto words = token.words();
                for (std::uint64_t w = 0; w < words.size(); ++w) {
                    const auto word = words.at(static_cast<std::int64_t>(w));
                    std::cout << "    word " << word.id() << " " << shown(word.text()) << "\n";
                }
            }
        }
        const auto ents = doc.ents();
        std::cout << "entities: " << ents.size() << "\n";
        for (std::uint64_t e = 0; e < ents.size(); ++e) {
            const auto span = ents.at(static_cast<std::int64_t>(e));
            std::cout << "  " << span.type() << " " << shown(span.text()) << " ["
                      << span.start_char().value_or(-1) << ", " << span.end_char().value_or(-1)
                      << ") in sentence " << span.sent().index() << "\n";
        }
    } catch (const std::exception& e) {
        std::cerr << "error: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
