#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "lintara/document.hpp"
#include "lintara/interrupt.hpp"
#include "lintara/sequence.hpp"

#include "../fixture_scripts.hpp"
#include "document_records.hpp"

namespace lintara {
namespace {

using testing::empty_word;
using testing::word;

// A token followed by ordinary spacing (one space), which adds nothing to
// MISC.
TokenInput token(int start, int end, std::string text, std::vector<WordInput> words) {
    TokenInput t;
    t.id_start = start;
    t.id_end = end;
    t.text = std::move(text);
    t.spaces_after = " ";
    t.words = std::move(words);
    return t;
}

// A one-word token.
TokenInput token(int id, std::string text) {
    return token(id, id, text, {word(id, text)});
}

SentenceInput sentence(std::vector<TokenInput> tokens, std::vector<WordInput> empties = {}) {
    SentenceInput s;
    s.tokens = std::move(tokens);
    s.empty_words = std::move(empties);
    return s;
}

std::string line(std::initializer_list<const char*> columns) {
    std::string out;
    for (const char* c : columns) {
        if (!out.empty()) out += '\t';
        out += c;
    }
    return out;
}

TEST(Conllu, WritesMultiWordTokensEmptyWordsAndMorphemes) {
    WordInput vamos = word(1, "Vamos");
    vamos.lemma = "ir";
    vamos.upos = "VERB";
    vamos.head = 0;
    vamos.deprel = "root";
    WordInput nos = word(2, "nos");
    nos.lemma = "nosotros";
    nos.upos = "PRON";
    nos.head = 1;
    nos.deprel = "obj";
    nos.morphemes = {"n", "os"};
    WordInput ya = word(3, "ya");
    ya.lemma = "ya";
    ya.upos = "ADV";
    ya.head = 1;
    ya.deprel = "advmod";

    SentenceInput s = sentence({token(1, 2, "Vámonos", {vamos, nos}), token(3, 3, "ya", {ya})},
                               {empty_word(2, 1, "ellos")});
    s.text = "Vámonos ya";
    const Document doc("Vámonos ya", {s});

    const std::string expected =
        "# sent_id = 0\n"
        "# text = Vámonos ya\n" +
        line({"1-2", "Vámonos", "_", "_", "_", "_", "_", "_", "_", "_"}) + "\n" +
        line({"1", "Vamos", "ir", "VERB", "_", "_", "0", "root", "_", "_"}) + "\n" +
        line({"2", "nos", "nosotros", "PRON", "_", "_", "1", "obj", "_", "Morphemes=n,os"}) +
        "\n" + line({"2.1", "ellos", "_", "_", "_", "_", "_", "_", "_", "_"}) + "\n" +
        line({"3", "ya", "ya", "ADV", "_", "_", "1", "advmod", "_", "_"});
    EXPECT_EQ(doc.sentences().at(0).to_conll(), expected);
    EXPECT_EQ(doc.to_conll(), expected);
}

TEST(Conllu, AllColumnsAndAnnotationsSetLater) {
    WordInput w = word(1, "dogs");
    w.lemma = "dog";
    w.upos = "NOUN";
    w.xpos = "NNS";
    w.feats = "Number=Plur";
    w.head = 0;
    w.deprel = "root";
    w.deps = "0:root";
    w.misc = "SpaceAfter=No";
    TokenInput t = token(1, 1, "dogs", {w});
    t.misc = "TokenMisc=1";  // a one-word token writes no token line
    Document doc("dogs", {sentence({t})});
    EXPECT_EQ(doc.to_conll(), "# sent_id = 0\n# text = dogs\n" +
                                  line({"1", "dogs", "dog", "NOUN", "NNS", "Number=Plur", "0",
                                        "root", "0:root", "SpaceAfter=No"}));

    // Stored empty strings and absent values both print "_".
    Word handle = doc.words().at(0);
    handle.set_lemma(std::string());
    handle.set_upos(std::nullopt);
    handle.set_feats(std::string());
    handle.set_head(std::nullopt);
    handle.set_deps(std::string());
    handle.set_misc(std::nullopt);
    EXPECT_EQ(doc.to_conll(), "# sent_id = 0\n# text = dogs\n" +
                                  line({"1", "dogs", "_", "_", "NNS", "_", "_", "root", "_", "_"}));
}

// The MISC column of a one-word token's word and of a multi-word token's
// line: the stored entries and the token's spacing, composed as the
// dictionary export composes them.
TEST(Conllu, MiscComposition) {
    using namespace std::string_literals;
    struct Case {
        std::optional<std::string> misc;
        std::vector<std::string> morphemes;
        std::string before, after;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {std::nullopt, {}, "", " ", "_"},
        {std::string(), {}, "", " ", "_"},
        {"SpaceAfter=No", {}, "", " ", "SpaceAfter=No"},
        {"SpaceAfter=No", {"a", "b"}, "", " ", "SpaceAfter=No|Morphemes=a,b"},
        {std::string(), {"a", "b"}, "", " ", "Morphemes=a,b"},
        {std::nullopt, {"walk"}, "", " ", "Morphemes=walk"},
        // Stored entries are written unescaped, empty parts dropped.
        {"A=1|B=2", {"x,y", "z"}, "", " ", "A=1|B=2|Morphemes=x,y,z"},
        {"|A=1||", {}, "", " ", "A=1"},
        {"_", {}, "", " ", "_"},
        // Spacing other than one space becomes entries; with stored entries
        // the whole list is sorted.
        {std::nullopt, {}, "", "", "SpaceAfter=No"},
        {std::nullopt, {"a"}, "", "", "SpaceAfter=No|Morphemes=a"},
        {"Foo=1|Bar=2", {}, "", "", "Bar=2|Foo=1|SpaceAfter=No"},
        {std::nullopt, {}, "  ", "\n", "SpacesAfter=\\n|SpacesBefore=\\s\\s"},
        {"Z=1", {}, "\t", "\t\u00a0|", "SpacesAfter=\\t\\u00A0\\p|SpacesBefore=\\t|Z=1"},
        // The other characters a line has no place for, and NUL, are escaped
        // by code point like the no-break space: a MISC value holds none.
        {std::nullopt, {}, "\v", "\xC2\x85\u2028", "SpacesAfter=\\u0085\\u2028|SpacesBefore=\\u000B"},
        {std::nullopt, {}, "", "\0\f\x1c\x1d\x1e\u2029"s,
         "SpacesAfter=\\u0000\\u000C\\u001C\\u001D\\u001E\\u2029"},
        {"Z=1", {}, "\r\n\xC2\x85", "x\u2028", "SpacesAfter=x\\u2028|SpacesBefore=\\r\\n\\u0085|Z=1"},
    };
    Document doc("", {sentence({token(1, "w"), token(2, 3, "du", {word(2, "d"), word(3, "u")})})});
    Word w = doc.words().at(0);
    Token single = doc.tokens().at(0);
    Token multi = doc.tokens().at(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        w.set_misc(c.misc);
        w.set_morphemes(c.morphemes);
        for (Token t : {single, multi}) {
            t.set_spaces_before(c.before);
            t.set_spaces_after(c.after);
        }
        multi.set_misc(c.misc);
        const std::string block = doc.to_conll();
        std::istringstream lines(block);
        std::vector<std::string> misc;
        for (std::string l; std::getline(lines, l);) {
            if (l[0] != '#') misc.push_back(l.substr(l.rfind('\t') + 1));
        }
        ASSERT_EQ(misc.size(), 4u);
        EXPECT_EQ(misc[0], c.expected);
        // The multi-word token line carries the same composition (without
        // the word's morphemes); its words carry no spacing.
        if (c.morphemes.empty()) {
            EXPECT_EQ(misc[1], c.expected);
        }
        EXPECT_EQ(misc[2], "_");
        EXPECT_EQ(misc[3], "_");
    }
}

TEST(Conllu, CommentLinesAndGeneratedHeaders) {
    struct Case {
        std::vector<std::string> comments;
        std::optional<std::string> sent_id;
        std::string text;
        std::string header;
    };
    const std::vector<Case> cases = {
        {{}, std::nullopt, "Hi", "# sent_id = 0\n# text = Hi\n"},
        {{}, "s-7", "Hi", "# sent_id = s-7\n# text = Hi\n"},
        {{}, std::nullopt, "", "# sent_id = 0\n"},
        {{"# sent_id = abc"}, "ignored", "Hi", "# sent_id = abc\n# text = Hi\n"},
        {{"# sent_i"}, std::nullopt, "Hi", "# sent_i\n# sent_id = 0\n# text = Hi\n"},
        {{"# sent_idx"}, std::nullopt, "Hi", "# sent_idx\n# text = Hi\n"},
        {{"# text_en = Hello", "# newpar"}, std::nullopt, "Hi",
         "# text_en = Hello\n# newpar\n# sent_id = 0\n"},
        {{"# tex"}, std::nullopt, "Hi", "# tex\n# sent_id = 0\n# text = Hi\n"},
        {{"no hash", ""}, std::nullopt, "Hi", "no hash\n\n# sent_id = 0\n# text = Hi\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        SentenceInput s = sentence({token(1, "Hi")});
        s.comments = c.comments;
        s.sent_id = c.sent_id;
        s.text = c.text;
        const Document doc("Hi", {s});
        EXPECT_EQ(doc.to_conll(), c.header + line({"1", "Hi", "_", "_", "_", "_", "_", "_", "_", "_"}));
    }
}

TEST(Conllu, SentencesWithoutLinesAndDocumentJoins) {
    EXPECT_EQ(Document("").to_conll(), "");

    SentenceInput bare;  // no tokens, no text
    SentenceInput commented;
    commented.comments = {"# note"};
    commented.text = "x";
    const Document doc("a", {bare, commented, sentence({token(1, "a")})});
    EXPECT_EQ(doc.sentences().at(0).to_conll(), "# sent_id = 0\n");
    EXPECT_EQ(doc.sentences().at(1).to_conll(), "# note\n# sent_id = 1\n# text = x\n");
    EXPECT_EQ(doc.to_conll(),
              "# sent_id = 0\n\n\n# note\n# sent_id = 1\n# text = x\n\n\n# sent_id = 2\n# text = a\n" +
                  line({"1", "a", "_", "_", "_", "_", "_", "_", "_", "_"}));
}

// The ID column of every token and word line, in output order.
std::vector<std::string> id_column(const std::string& block) {
    std::vector<std::string> ids;
    std::istringstream in(block);
    for (std::string l; std::getline(in, l);) {
        if (!l.empty() && l[0] != '#') ids.push_back(l.substr(0, l.find('\t')));
    }
    return ids;
}

TEST(Conllu, TokenAndEmptyWordPlacement) {
    using Ids = std::vector<std::string>;
    struct Case {
        const char* name;
        std::vector<TokenInput> tokens;
        std::vector<WordInput> empties;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"empty word 0.1 before the first token",
         {token(1, "a"), token(2, "b")},
         {empty_word(0, 1, "e")},
         {"0.1", "1", "2"}},
        {"empty words at or past the last token go last",
         {token(1, "a"), token(2, "b")},
         {empty_word(2, 1, "e"), empty_word(5, 1, "f")},
         {"1", "2", "2.1", "5.1"}},
        {"empty word x.y follows word x inside a multi-word token",
         {token(1, 2, "ab", {word(1, "a"), word(2, "b")}), token(3, "c")},
         {empty_word(1, 1, "e")},
         {"1-2", "1", "1.1", "2", "3"}},
        {"and the earlier empty words of x, in id order",
         {token(1, 3, "abc", {word(1, "a"), word(2, "b"), word(3, "c")}), token(4, "d")},
         {empty_word(2, 1, "f"), empty_word(1, 2, "e"), empty_word(3, 1, "g"),
          empty_word(1, 1, "d")},
         {"1-3", "1", "1.1", "1.2", "2", "2.1", "3", "3.1", "4"}},
        {"empty words go out in id order whatever order they were added in",
         {token(1, "a"), token(2, "b"), token(3, "c")},
         {empty_word(2, 1, "e"), empty_word(1, 2, "f"), empty_word(0, 2, "g"),
          empty_word(1, 1, "h"), empty_word(0, 1, "i")},
         {"0.1", "0.2", "1", "1.1", "1.2", "2", "2.1", "3"}},
        {"equal ids write no multi-word line, even with two words",
         {token(1, 1, "ab", {word(1, "a"), word(2, "b")})},
         {},
         {"1", "2"}},
        {"a range writes a multi-word line, even with no words",
         {token(1, "a"), token(3, 4, "cd", {})},
         {},
         {"1", "3-4"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Document doc("", {sentence(c.tokens, c.empties)});
        EXPECT_EQ(id_column(doc.to_conll()), c.expected);
    }
}

TEST(Conllu, MultiWordTokenLineCarriesTokenMiscAndSpacing) {
    TokenInput t = token(1, 2, "du", {word(1, "de"), word(2, "le")});
    t.misc = "Foo=1";
    t.spaces_after = "";
    TokenInput stored = token(3, 4, "au", {word(3, "à"), word(4, "le")});
    stored.misc = "SpaceAfter=No";
    const Document doc("", {sentence({t, stored})});
    EXPECT_EQ(doc.to_conll(),
              "# sent_id = 0\n# text = duau\n" +
                  line({"1-2", "du", "_", "_", "_", "_", "_", "_", "_", "Foo=1|SpaceAfter=No"}) +
                  "\n" + line({"1", "de", "_", "_", "_", "_", "_", "_", "_", "_"}) + "\n" +
                  line({"2", "le", "_", "_", "_", "_", "_", "_", "_", "_"}) + "\n" +
                  line({"3-4", "au", "_", "_", "_", "_", "_", "_", "_", "SpaceAfter=No"}) +
                  "\n" + line({"3", "à", "_", "_", "_", "_", "_", "_", "_", "_"}) + "\n" +
                  line({"4", "le", "_", "_", "_", "_", "_", "_", "_", "_"}));
}

// Every line stays one line with ten columns: tabs and line breaks inside
// stored strings are written as spaces (CR LF as one), and the text comment
// loses the spacing that ends the sentence. The stored strings stay as they
// are.
TEST(Conllu, TabsAndLineBreaksBecomeSpaces) {
    WordInput w = word(1, "a\tb");
    w.lemma = "l\r\nm";
    w.feats = "F=1\rG=2";
    w.misc = "X=\t";
    w.morphemes = {"a\n", "b"};
    TokenInput first = token(1, 1, "a\tb", {w});
    first.spaces_after = "\r\n\n";
    TokenInput second = token(2, 3, "c\nd", {word(2, "c"), word(3, "d")});
    second.spaces_after = " \t\u3000";
    SentenceInput s = sentence({first, second});
    s.sent_id = "s\t1";
    s.comments = {"# newpar id = p\n1"};
    const Document doc("", {s});
    ASSERT_EQ(doc.sentences().at(0).text(), "a\tb\r\n\nc\nd \t\u3000");

    EXPECT_EQ(doc.to_conll(),
              "# newpar id = p 1\n# sent_id = s 1\n# text = a b  c d\n" +
                  line({"1", "a b", "l m", "_", "_", "F=1 G=2", "_", "_", "_",
                        "SpacesAfter=\\r\\n\\n|X= |Morphemes=a ,b"}) +
                  "\n" +
                  line({"2-3", "c d", "_", "_", "_", "_", "_", "_", "_",
                        "SpacesAfter=\\s\\t\u3000"}) +
                  "\n" + line({"2", "c", "_", "_", "_", "_", "_", "_", "_", "_"}) + "\n" +
                  line({"3", "d", "_", "_", "_", "_", "_", "_", "_", "_"}));
    // Stored strings keep their tabs and line breaks.
    EXPECT_EQ(doc.words().at(0).text(), "a\tb");
    EXPECT_EQ(doc.tokens().at(1).text(), "c\nd");
    EXPECT_EQ(doc.sentences().at(0).comments().at(0), "# newpar id = p\n1");
}

// Each character that ends a line for str.splitlines (VT, FF, FS, GS, RS,
// NEL, U+2028, U+2029) and NUL is written as one space, as tab, LF and CR
// are, wherever stored text goes out: comments, sent_id, the text comment and
// every string column of token and word lines. Other sequences, those that
// start like NEL (C2) or U+2028 (E2 80) among them, and bytes cut short at
// the end of a string, are written as they are.
TEST(Conllu, EveryLineBreakingCharacterBecomesASpace) {
    using namespace std::string_literals;
    struct Case {
        std::string value;
        std::string written;
    };
    const std::vector<Case> cases = {
        {"a\tb", "a b"},
        {"a\nb", "a b"},
        {"a\rb", "a b"},
        {"a\r\nb", "a b"},
        {"a\vb", "a b"},
        {"a\fb", "a b"},
        {"a\x1c" "b", "a b"},
        {"a\x1d" "b", "a b"},
        {"a\x1e" "b", "a b"},
        {"a\0b"s, "a b"},
        {"a\xC2\x85" "b", "a b"},
        {"a\xE2\x80\xA8" "b", "a b"},
        {"a\xE2\x80\xA9" "b", "a b"},
        // One space each, also in a row and at either end; a byte 85 without
        // its lead byte C2 is no NEL.
        {"\f\v\x85" "a"s, "  \x85" "a"},
        {"\xC2\x85\xE2\x80\xA8\xE2\x80\xA9\r\r\n\0"s, "      "},
        {"a\xE2\x80\xA9", "a "},
        // A lead byte right before a whole sequence stays.
        {"a\xC2\xC2\x85" "b", "a\xC2 b"},
        {"a\xE2\xE2\x80\xA8" "b", "a\xE2 b"},
        {"a\xE2\x80\xE2\x80\xA9" "b", "a\xE2\x80 b"},
        // Sequences that only start like one, and the control US.
        {"a\xC3\xA9" "b", "a\xC3\xA9" "b"},
        {"a\xE2\x80\xA6" "b", "a\xE2\x80\xA6" "b"},
        {"a\xC2\x80" "b", "a\xC2\x80" "b"},
        {"a\xC2\x84" "b", "a\xC2\x84" "b"},
        {"a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        {"a\xE2\x80\xA7" "b", "a\xE2\x80\xA7" "b"},
        {"a\xE2\x80\xAA" "b", "a\xE2\x80\xAA" "b"},
        {"a\xE2\x81\xA8" "b", "a\xE2\x81\xA8" "b"},
        {"a\x1f" "b", "a\x1f" "b"},
        // Cut short at the end.
        {"a\xC2", "a\xC2"},
        {"a\xE2", "a\xE2"},
        {"a\xE2\x80", "a\xE2\x80"},
    };
    const auto columns = [](const std::vector<std::string>& values) {
        std::string out;
        for (const std::string& v : values) {
            if (!out.empty()) out += '\t';
            out += v;
        }
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.value));
        const std::string& v = c.value;
        WordInput w = word(1, v);
        w.lemma = v;
        w.upos = v;
        w.xpos = v;
        w.feats = "F=" + v;
        w.head = 0;
        w.deprel = v;
        w.deps = v;
        w.misc = "X=" + v;
        w.morphemes = {v, "m"};
        TokenInput range = token(1, 2, v, {w, word(2, "b")});
        range.misc = "T=" + v;
        SentenceInput s = sentence({range, token(3, "c")});
        s.comments = {"# c = " + v};
        s.sent_id = v;
        s.text = "t" + v + "t";
        const Document doc("", {s});

        const std::string& o = c.written;
        EXPECT_EQ(doc.to_conll(),
                  "# c = " + o + "\n# sent_id = " + o + "\n# text = t" + o + "t\n" +
                      columns({"1-2", o, "_", "_", "_", "_", "_", "_", "_", "T=" + o}) + "\n" +
                      columns({"1", o, o, o, o, "F=" + o, "0", o, o,
                               "X=" + o + "|Morphemes=" + o + ",m"}) +
                      "\n" + line({"2", "b", "_", "_", "_", "_", "_", "_", "_", "_"}) + "\n" +
                      line({"3", "c", "_", "_", "_", "_", "_", "_", "_", "_"}));
    }
}

TEST(Conllu, TextCommentIsOneLineWithoutFinalWhitespace) {
    struct Case {
        std::string text;
        std::string header;  // after "# sent_id = 0\n"
    };
    const std::vector<Case> cases = {
        {"a b ", "# text = a b\n"},
        {"a\r\n\r\nb\rc\n\nd", "# text = a  b c  d\n"},
        {"a\tb\t\r\n", "# text = a b\n"},
        // Unicode whitespace goes too: no-break space, ideographic space,
        // line separator; U+200B is no whitespace.
        {"a\u00a0\u3000\u2028", "# text = a\n"},
        {"a\u200b", "# text = a\u200b\n"},
        // Bytes that are not UTF-8 end the trim like any other text.
        {"a\xA0 ", "# text = a\xA0\n"},
        {"a \xA0", "# text = a \xA0\n"},
        {"a\xE3\x80 ", "# text = a\xE3\x80\n"},
        // A text of whitespace alone writes no text comment.
        {" \n\t", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.header);
        SentenceInput s;
        s.text = c.text;
        EXPECT_EQ(Document("", {s}).to_conll(), "# sent_id = 0\n" + c.header);
    }
}

TEST(Conllu, GeneratedEmptyWordsAreWritten) {
    Document doc("a b", {sentence({token(1, "a"), token(2, "b")})});
    doc.storage()->add_empty_word(0, empty_word(1, 1, "pro"));
    EXPECT_EQ(id_column(doc.to_conll()), (std::vector<std::string>{"1", "1.1", "2"}));
    doc.storage()->reset_generated_empty_words();
    EXPECT_EQ(id_column(doc.to_conll()), (std::vector<std::string>{"1", "2"}));
}

// Reads a CoNLL-U file into records, keeping every comment line, so that
// writing the document must reproduce the file. As the dictionary import
// does, "SpaceAfter=No" on a multi-word token line or on the word of a
// one-word token becomes the token's spacing: the writer composes it back.
std::vector<SentenceInput> read_conllu(const std::string& text) {
    auto split = [](const std::string& l) {
        std::vector<std::string> cols;
        std::size_t from = 0;
        for (std::size_t tab; (tab = l.find('\t', from)) != std::string::npos; from = tab + 1) {
            cols.push_back(l.substr(from, tab - from));
        }
        cols.push_back(l.substr(from));
        return cols;
    };
    auto field = [](const std::string& v) -> std::optional<std::string> {
        if (v == "_") return std::nullopt;
        return v;
    };
    auto spacing = [](TokenInput& t, std::optional<std::string>& misc) {
        t.spaces_after = " ";
        if (!misc) return;
        std::vector<std::string> kept;
        std::istringstream parts(*misc);
        for (std::string part; std::getline(parts, part, '|');) {
            if (part == "SpaceAfter=No") {
                t.spaces_after.clear();
            } else {
                kept.push_back(part);
            }
        }
        misc.reset();
        for (const std::string& part : kept) misc = misc ? *misc + "|" + part : part;
    };
    std::vector<SentenceInput> sentences;
    SentenceInput current;
    bool open = false;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        if (l.empty()) {
            if (open) sentences.push_back(std::move(current));
            current = SentenceInput();
            open = false;
            continue;
        }
        open = true;
        if (l[0] == '#') {
            current.comments.push_back(l);
            continue;
        }
        const std::vector<std::string> cols = split(l);
        EXPECT_EQ(cols.size(), 10u) << l;
        if (cols.size() != 10) continue;
        const std::string& id = cols[0];
        if (const auto dash = id.find('-'); dash != std::string::npos) {
            TokenInput t;
            t.id_start = std::stoi(id.substr(0, dash));
            t.id_end = std::stoi(id.substr(dash + 1));
            t.text = cols[1];
            t.misc = field(cols[9]);
            spacing(t, t.misc);
            current.tokens.push_back(std::move(t));
            continue;
        }
        WordInput w;
        const auto dot = id.find('.');
        w.id = std::stoi(id.substr(0, dot));
        if (dot != std::string::npos) w.empty_index = std::stoi(id.substr(dot + 1));
        w.text = cols[1];
        w.lemma = field(cols[2]);
        w.upos = field(cols[3]);
        w.xpos = field(cols[4]);
        w.feats = field(cols[5]);
        if (cols[6] != "_") w.head = std::stoi(cols[6]);
        w.deprel = field(cols[7]);
        w.deps = field(cols[8]);
        w.misc = field(cols[9]);
        if (w.empty_index) {
            current.empty_words.push_back(std::move(w));
        } else if (!current.tokens.empty() && current.tokens.back().id_end >= w.id &&
                   current.tokens.back().id_start != current.tokens.back().id_end) {
            current.tokens.back().words.push_back(std::move(w));
        } else {
            TokenInput t;
            t.id_start = t.id_end = w.id;
            t.text = w.text;
            spacing(t, w.misc);
            t.words.push_back(std::move(w));
            current.tokens.push_back(std::move(t));
        }
    }
    if (open) sentences.push_back(std::move(current));
    return sentences;
}

TEST(Conllu, TreebanksRoundTrip) {
    for (const char* name : {"en_ewt-ud-dev.conllu", "fr_gsd-ud-test.conllu"}) {
        SCOPED_TRACE(name);
        std::ifstream file((lintara::testing::source_root() / "tests/data/ud" / name).string(),
                           std::ios::binary);
        ASSERT_TRUE(file) << "missing treebank " << name;
        std::stringstream content;
        content << file.rdbuf();
        const std::string text = content.str();
        std::vector<SentenceInput> sentences = read_conllu(text);
        ASSERT_GT(sentences.size(), 400u);
        const Document doc("", std::move(sentences));
        // Treebank files end every block, the last one included, with a
        // blank line.
        const std::string written = doc.to_conll() + "\n\n";
        ASSERT_EQ(written.size(), text.size());
        EXPECT_TRUE(written == text);
    }
}

// The writer passes an interruption point every thousand lines or so, in a
// long sentence and across many short ones; a check that throws stops it,
// and the next call writes the whole text.
TEST(Conllu, LongTextsReachInterruptionPointsAllAlong) {
    constexpr int kWords = 20000;
    std::vector<TokenInput> long_sentence;
    for (int id = 1; id <= kWords; ++id) long_sentence.push_back(token(id, "w"));
    std::vector<SentenceInput> short_sentences;
    for (int s = 0; s < kWords / 10; ++s) {
        std::vector<TokenInput> tokens;
        for (int id = 1; id <= 10; ++id) tokens.push_back(token(id, "w"));
        short_sentences.push_back(sentence(std::move(tokens)));
    }
    std::vector<SentenceInput> one;
    one.push_back(sentence(std::move(long_sentence)));
    const Document long_document("", std::move(one));
    const Document short_document("", std::move(short_sentences));
    struct Case {
        const char* name;
        std::function<std::string()> write;
    };
    const Case cases[] = {
        {"a document of one long sentence", [&] { return long_document.to_conll(); }},
        {"one long sentence", [&] { return long_document.sentences().at(0).to_conll(); }},
        {"a document of many short sentences", [&] { return short_document.to_conll(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::size_t points = 0;
        std::string whole;
        {
            const InterruptionCheck counting([&] { ++points; });
            whole = c.write();
        }
        EXPECT_GE(points, static_cast<std::size_t>(kWords / 1024));
        struct Stopped {};
        {
            std::size_t seen = 0;
            const InterruptionCheck stopping([&] {
                if (++seen == points / 2) throw Stopped{};
            });
            EXPECT_THROW(c.write(), Stopped);
        }
        EXPECT_EQ(c.write(), whole);
    }
}

}  // namespace
}  // namespace lintara
