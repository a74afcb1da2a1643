// The dictionary form of a document: a list of sentences, each a flat list of
// entry dicts in CoNLL-U order (multi-word token entries with a pair id, word
// entries with an int id, empty-word entries with the pair (word id, empty
// index)). Token spacing travels inside MISC as "SpaceAfter=No",
// "SpacesAfter=" and "SpacesBefore=" entries with backslash escapes.
//
// Everything here runs with the interpreter lock held.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nanobind/nanobind.h>

#include "document/misc.hpp"
#include "lintara/document.hpp"
#include "lintara/sequence.hpp"
#include "lintara/storage.hpp"
#include "python/bindings.hpp"
#include "python/dictform.hpp"
#include "python/document_holds.hpp"

namespace lintara::detail {

namespace {

using namespace nb::literals;

// ---------------------------------------------------------------------------
// Import: Python values of an entry

// The keys an entry is read or written by, made once per import or export so
// that every entry reuses them (and their hashes).
struct EntryKeys {
    nb::str id = new_str("id"), text = new_str("text"), lemma = new_str("lemma"),
            upos = new_str("upos"), xpos = new_str("xpos"), feats = new_str("feats"),
            head = new_str("head"), deprel = new_str("deprel"), deps = new_str("deps"),
            misc = new_str("misc"), ner = new_str("ner"), multi_ner = new_str("multi_ner"),
            morphemes = new_str("morphemes"), start_char = new_str("start_char"),
            end_char = new_str("end_char"), manual_expansion = new_str("manual_expansion"),
            spaces_before = new_str("spaces_before"), spaces_after = new_str("spaces_after"),
            coref_chains = new_str("coref_chains");
};

// The item under `key`, or None when the key is missing. The reference is
// the caller's own: reading the item may run Python code (__len__, __index__)
// that removes it from the entry. Looking the key up may run the __eq__ of a
// key of the entry's own.
nb::object dict_item_or_none(nb::handle entry, const nb::str& key) {
    PyObject* item =
        run_python([&] { return PyDict_GetItemWithError(entry.ptr(), key.ptr()); });
    if (item == nullptr && PyErr_Occurred() != nullptr) nb::raise_python_error();
    return item != nullptr ? nb::borrow(item) : nb::none();
}

// The UTF-8 text of a str read under `key` (or given as the argument of that
// name); another object raises TypeError naming the key.
std::string string_value(nb::handle value, const nb::str& key) {
    if (!PyUnicode_Check(value.ptr())) {
        throw nb::type_error((std::string(key.c_str()) + " must be a string or None").c_str());
    }
    return utf8_text(value);
}

// A str; "_" and an absent key or None leave the field unset.
std::optional<std::string> optional_dict_string(nb::handle entry, const nb::str& key) {
    const nb::object value = dict_item_or_none(entry, key);
    if (value.is_none()) return std::nullopt;
    std::string text = string_value(value, key);
    if (text == "_") return std::nullopt;
    return text;
}

// The decimal text of an int, or, for one with more digits than the
// interpreter converts to text (sys.get_int_max_str_digits), its size in
// bits.
std::string int_text(nb::handle number) {
    PyObject* const text = run_python([&] { return PyObject_Str(number.ptr()); });
    if (text != nullptr) return utf8_text(nb::steal(text));
    if (PyErr_ExceptionMatches(PyExc_ValueError) == 0) nb::raise_python_error();
    PyErr_Clear();
    return "an int of " + std::to_string(_PyLong_NumBits(number.ptr())) + " bits";
}

// A character offset: what Python's int() makes of the value (integer_of;
// never a float) from 0 to the largest offset the document can store. What
// the value's own __index__ or __int__ raises propagates.
std::optional<std::int32_t> optional_dict_count(nb::handle entry, const nb::str& key) {
    const nb::object value = dict_item_or_none(entry, key);
    if (value.is_none()) return std::nullopt;
    const nb::object number = nb::detail::integer_of(value);
    if (!number.is_valid()) {
        throw nb::type_error((std::string(key.c_str()) + " must be an int").c_str());
    }
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred() != nullptr) nb::raise_python_error();
    if (overflow > 0 || count > std::numeric_limits<std::int32_t>::max()) {
        throw std::overflow_error(std::string(key.c_str()) + " is too large: " + int_text(number));
    }
    if (overflow < 0 || count < 0) {
        throw std::invalid_argument(std::string(key.c_str()) + " cannot be negative");
    }
    return static_cast<std::int32_t>(count);
}

// Exactly True or False.
std::optional<bool> optional_dict_bool(nb::handle entry, const nb::str& key) {
    const nb::object value = dict_item_or_none(entry, key);
    if (value.is_none()) return std::nullopt;
    const std::string message = std::string(key.c_str()) + " must be True or False";
    return converted<bool>(value, message.c_str());
}

// A sequence of str; a single str is a list of that one string.
std::vector<std::string> optional_dict_string_list(nb::handle entry, const nb::str& key) {
    const nb::object value = dict_item_or_none(entry, key);
    if (value.is_none()) return {};
    if (PyUnicode_Check(value.ptr())) return {utf8_text(value)};
    const std::string message =
        std::string(key.c_str()) + " must be a string or a sequence of strings";
    return utf8_texts(value, message.c_str());
}

// "text": a str, where "_" is the text "_"; absent gives "".
std::string dict_text(nb::handle entry, const EntryKeys& keys) {
    const nb::object value = dict_item_or_none(entry, keys.text);
    if (value.is_none()) return {};
    return string_value(value, keys.text);
}

// "head": the str "_" leaves it unset; anything else converts to an int.
std::optional<std::int32_t> dict_head(nb::handle entry, const EntryKeys& keys) {
    const nb::object value = dict_item_or_none(entry, keys.head);
    if (value.is_none()) return std::nullopt;
    if (PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), "_") == 0) {
        return std::nullopt;
    }
    const auto head = converted<std::int32_t>(
        value, "head must be \"_\" or an int in the signed 32-bit range");
    // The one value that marks an absent head would read back as no head.
    if (head == kNoInt) throw std::invalid_argument("head out of range: " + std::to_string(head));
    return head;
}

struct EntryId {
    std::int32_t first = 0;
    std::int32_t second = 0;
    bool pair = false;
};

// An int, or a sequence of one or two ints (a tuple, or a list after JSON)
// (integer_position).
EntryId parse_token_id(nb::handle value) {
    if (value.is_none()) throw std::invalid_argument("every token entry must contain an id");
    constexpr const char* kNotAnId = "an id must be an int or a one/two-element sequence";
    const IntegerPosition id =
        integer_position(value, kNotAnId, "an id must hold ints in the signed 32-bit range", 1);
    if (id.length == 0 || id.length > 2) throw std::invalid_argument(kNotAnId);
    if (id.length == 1) return {id.items[0], 0, false};
    return {id.items[0], id.items[1], true};
}

// A token record over the ids [first, last]; spacing entries of "misc" are
// folded into spaces_before and spaces_after, later entries winning.
TokenInput token_input_from_dict(nb::handle entry, const EntryKeys& keys, std::int32_t first,
                                 std::int32_t last) {
    TokenInput token;
    token.id_start = first;
    token.id_end = last;
    token.text = dict_text(entry, keys);
    std::optional<std::string> misc = optional_dict_string(entry, keys.misc);
    token.ner = optional_dict_string(entry, keys.ner);
    token.multi_ner = optional_dict_string_list(entry, keys.multi_ner);
    token.start_char = optional_dict_count(entry, keys.start_char);
    token.end_char = optional_dict_count(entry, keys.end_char);
    token.manual_expansion = optional_dict_bool(entry, keys.manual_expansion);
    token.spaces_before = optional_dict_string(entry, keys.spaces_before).value_or("");
    token.spaces_after = optional_dict_string(entry, keys.spaces_after).value_or(" ");
    if (misc) {
        std::vector<std::string> kept;
        for (std::string& part : split_pipe(*misc)) {
            const std::string_view view = part;
            const std::string_view value = view.substr(view.find('=') + 1);
            if (view == "SpaceAfter=No" || view == "SpaceAfter=No~") {
                token.spaces_after.clear();
            } else if (view == "SpaceAfter=Yes") {
                token.spaces_after = " ";
            } else if (view.starts_with("SpaceAfter=") || view.starts_with("SpacesAfter=")) {
                token.spaces_after = unescape_misc_value(value);
            } else if (view.starts_with("SpacesBefore=")) {
                token.spaces_before = unescape_misc_value(value);
            } else {
                kept.push_back(std::move(part));
            }
        }
        misc.reset();
        if (!kept.empty()) misc = join_pipe(kept);
    }
    token.misc = std::move(misc);
    return token;
}

WordInput word_input_from_dict(nb::handle entry, const EntryKeys& keys, const EntryId& id) {
    WordInput word;
    word.id = id.first;
    if (id.pair) word.empty_index = id.second;
    word.text = dict_text(entry, keys);
    word.lemma = optional_dict_string(entry, keys.lemma);
    word.upos = optional_dict_string(entry, keys.upos);
    word.xpos = optional_dict_string(entry, keys.xpos);
    word.feats = optional_dict_string(entry, keys.feats);
    word.head = dict_head(entry, keys);
    word.deprel = optional_dict_string(entry, keys.deprel);
    word.deps = optional_dict_string(entry, keys.deps);
    word.misc = optional_dict_string(entry, keys.misc);
    word.start_char = optional_dict_count(entry, keys.start_char);
    word.end_char = optional_dict_count(entry, keys.end_char);
    word.manual_expansion = optional_dict_bool(entry, keys.manual_expansion);
    word.morphemes = optional_dict_string_list(entry, keys.morphemes);
    return word;
}

[[noreturn]] void throw_unfilled_range(const TokenInput& token) {
    throw std::invalid_argument(
        "the words of a multi-word token must fill its ID range exactly: " +
        std::to_string(token.id_start) + "-" + std::to_string(token.id_end));
}

// The work of reading one entry, for the looks for signals of an import
// (ResultLooks: a look every 256 entries, about a millisecond).
constexpr std::size_t kEntryWork = 16 * nb::detail::ResultLooks::kItemWork;

// The records of one sentence. Between two entries it may look for signals:
// a handler may change the dictionaries of the entries not read yet (those
// read are copied into the records), but not which they are: the sentence's
// list of them was read once, into a tuple of the module's, before.
SentenceInput sentence_input_from_dicts(nb::handle sentence, const EntryKeys& keys,
                                        nb::detail::ResultLooks& looks) {
    SentenceInput record;
    // The open multi-word token, if any, and the id its next word must have.
    // A token that no word of its range follows keeps an empty word list;
    // only a range that its words fill in part is refused.
    TokenInput* open = nullptr;
    std::int32_t expected = 0;
    const auto close_open = [&] {
        if (open != nullptr && !open->words.empty()) throw_unfilled_range(*open);
        open = nullptr;
    };
    // The id of the last regular word read. A pair (a, b) with a < b is a
    // multi-word token range only when a lies beyond it: a range that started
    // at or before that word would overlap it, so such a pair is the empty
    // word a.b, as CoNLL-U order places it after word a (0.1 first of all).
    std::int64_t last_word = 0;
    const released_objects entries = sequence_items(sentence);
    for (nb::handle entry : entries.objects) {
        if (!PyDict_Check(entry.ptr())) {
            throw std::invalid_argument("each sentence entry must be a dictionary");
        }
        const EntryId id = parse_token_id(dict_item_or_none(entry, keys.id));
        if (id.pair && (id.first >= id.second || id.first <= last_word)) {
            record.empty_words.push_back(word_input_from_dict(entry, keys, id));
            continue;
        }
        // A word past the range of a token without words follows that token.
        if (open != nullptr && (id.pair || (open->words.empty() && id.first > open->id_end))) {
            close_open();
        }
        if (id.pair) {
            open = &record.tokens.emplace_back(
                token_input_from_dict(entry, keys, id.first, id.second));
            expected = id.first;
        } else if (open != nullptr) {
            if (id.first != expected) throw_unfilled_range(*open);
            open->words.push_back(word_input_from_dict(entry, keys, id));
            last_word = id.first;
            if (id.first == open->id_end) {
                open = nullptr;
            } else {
                ++expected;
            }
        } else {
            WordInput word = word_input_from_dict(entry, keys, id);
            TokenInput token = token_input_from_dict(entry, keys, id.first, id.first);
            word.misc = token.misc;
            token.words.push_back(std::move(word));
            record.tokens.push_back(std::move(token));
            last_word = id.first;
        }
        if (!looks.add(kEntryWork)) nb::raise_python_error();
    }
    close_open();
    return record;
}

// Looks for signals as it reads the entries and as the document is built
// from the records: a handler that raises ends the import with its
// exception, and no document is made.
Document document_from_dict(const nb::sequence& sentences, const nb::object& text) {
    const EntryKeys keys;
    nb::detail::ResultLooks looks;
    // Grown as sentences are read: the sequence's own length is not trusted
    // to reserve memory.
    std::vector<SentenceInput> records;
    const released_objects items = sequence_items(sentences);
    for (nb::handle sentence : items.objects) {
        if (PySequence_Check(sentence.ptr()) == 0 || PyUnicode_Check(sentence.ptr())) {
            throw std::invalid_argument("each document sentence must be a sequence");
        }
        records.push_back(sentence_input_from_dicts(sentence, keys, looks));
        if (!looks.add(nb::detail::ResultLooks::kItemWork)) nb::raise_python_error();
    }
    std::string document_text = text.is_none() ? std::string() : string_value(text, keys.text);
    // The new document is no one's but this call's until it returns.
    const LockedLooks building;
    return Document(std::move(document_text), std::move(records));
}

// ---------------------------------------------------------------------------
// Export

// The entries' dictionaries and lists are made whole before Python code can
// reach them (result_dict, result_list), and kept from the collector until
// the whole result is (ResultBuild).
void set_optional_string_item(result_dict& entry, const nb::str& key,
                              const std::optional<std::string>& value) {
    if (value) entry.set(key, *value);
}

void set_optional_count_item(result_dict& entry, const nb::str& key,
                             const std::optional<std::int32_t>& value) {
    if (value) entry.set(key, *value);
}

void set_optional_bool_item(result_dict& entry, const nb::str& key, const std::optional<bool>& value) {
    if (value) entry.set(key, *value);
}

// {"index", "representative_text"} and the flags that are set, each True.
result_dict attachment_entry(const CorefAttachment& attachment, nb::handle representative_text) {
    result_dict entry;
    entry.set("index", attachment.chain()->index());
    entry.set("representative_text", representative_text);
    if (attachment.is_start()) entry.set("is_start", true);
    if (attachment.is_end()) entry.set("is_end", true);
    if (attachment.is_representative()) entry.set("is_representative", true);
    return entry;
}

// What one export reuses across its entries: the keys, and one str per
// coreference chain for its representative text, which the dictionaries of
// all the chain's attachments share (a long text with thousands of
// attachments would otherwise be copied into each); and the build of its
// result (ResultBuild), which looks for signals after each entry. An export
// holds its document for its whole length: Python code may run while the
// entries are made (a look's handler, a collection's finalizers), may let
// the lock go, and the document must not change meanwhile.
struct Export {
    explicit Export(const std::shared_ptr<DocumentStorage>& storage) : read(storage) {}

    DocumentRead read;
    EntryKeys keys;
    std::unordered_map<const CorefChain*, nb::str> chain_texts;
    ResultBuild build;

    nb::dict attachment(const CorefAttachment& attachment) {
        const CorefChain* chain = attachment.chain().get();
        auto [text, added] = chain_texts.try_emplace(chain);
        if (added) text->second = new_str(chain->representative_text());
        return finish(attachment_entry(attachment, text->second));
    }

    // A whole entry of the result, its work counted (and a look for signals
    // made when due).
    nb::dict finish(result_dict&& entry) {
        const std::size_t items = entry.size();
        nb::dict dict = std::move(entry).finish(build);
        build.add((items + 1) * nb::detail::ResultLooks::kItemWork);
        return dict;
    }

    nb::list finish(result_list&& list) {
        nb::list whole = std::move(list).finish(build);
        build.add(nb::detail::ResultLooks::kItemWork);
        return whole;
    }

    // The whole result, tracked with everything in it.
    template <class Result>
    Result result(Result whole) noexcept {
        build.finish();
        return whole;
    }
};

// One word entry with the word's stored MISC; ner and multi_ner are those of
// the one-id token the word makes up, if any.
result_dict word_entry(const Word& word, Export& ex, const std::optional<std::string>& ner,
                      const std::vector<std::string>& multi_ner) {
    const EntryKeys& keys = ex.keys;
    result_dict entry;
    entry.set(keys.id, word_id_to_python(word.id(), word.empty_index()));
    entry.set(keys.text, word.text());
    set_optional_string_item(entry, keys.lemma, word.lemma());
    set_optional_string_item(entry, keys.upos, word.upos());
    set_optional_string_item(entry, keys.xpos, word.xpos());
    set_optional_string_item(entry, keys.feats, word.feats());
    set_optional_count_item(entry, keys.head, word.head());
    set_optional_string_item(entry, keys.deprel, word.deprel());
    set_optional_string_item(entry, keys.deps, word.deps());
    set_optional_string_item(entry, keys.misc, word.misc());
    set_optional_count_item(entry, keys.start_char, word.start_char());
    set_optional_count_item(entry, keys.end_char, word.end_char());
    set_optional_bool_item(entry, keys.manual_expansion, word.manual_expansion());
    set_optional_string_item(entry, keys.ner, ner);
    if (!multi_ner.empty()) entry.set(keys.multi_ner, multi_ner);
    const std::vector<std::string> morphemes = word.morphemes();
    if (!morphemes.empty()) entry.set(keys.morphemes, morphemes);
    const std::vector<CorefAttachment> attachments = word.coref_chains();
    if (!attachments.empty()) {
        result_list chains;
        for (const CorefAttachment& attachment : attachments) {
            chains.append(ex.attachment(attachment));
        }
        entry.set(keys.coref_chains, ex.finish(std::move(chains)));
    }
    return entry;
}

nb::dict word_to_dict(const Word& word, Export& ex, const std::optional<std::string>& ner,
                      const std::vector<std::string>& multi_ner) {
    return ex.finish(word_entry(word, ex, ner, multi_ner));
}

// The empty words of one sentence in CoNLL-U order (by word id, then empty
// index), whatever order they were added in, handed out word by word.
class EmptyWordCursor {
public:
    explicit EmptyWordCursor(const Sentence& sentence) {
        const WordSequence empties = sentence.empty_words();
        words_.reserve(empties.size());
        for (std::uint64_t i = 0; i < empties.size(); ++i) {
            Word word = empties.at(static_cast<std::int64_t>(i));
            const std::int32_t id = word.id();
            const std::int32_t index = word.empty_index().value_or(0);
            words_.push_back({id, index, std::move(word)});
        }
        std::stable_sort(words_.begin(), words_.end(), [](const Entry& a, const Entry& b) {
            return std::pair(a.id, a.index) < std::pair(b.id, b.index);
        });
    }

    // Appends the empty words that follow a word id below `limit`.
    void append_before(result_list& out, std::int64_t limit, Export& ex) {
        for (; next_ < words_.size() && words_[next_].id < limit; ++next_) {
            out.append(word_to_dict(words_[next_].word, ex, std::nullopt, {}));
        }
    }

    void append_rest(result_list& out, Export& ex) {
        append_before(out, std::numeric_limits<std::int64_t>::max(), ex);
    }

private:
    struct Entry {
        std::int32_t id;
        std::int32_t index;
        Word word;
    };
    std::vector<Entry> words_;
    std::size_t next_ = 0;
};

// The multi-word token entry, if any, then the token's words. With a cursor,
// the empty words that fall between the words go in between, so an empty
// word x.y inside a multi-word token follows word x.
void append_token_entries(result_list& out, const Token& token, Export& ex,
                          EmptyWordCursor* empties) {
    const EntryKeys& keys = ex.keys;
    const auto [start, end] = token.id_range();
    const bool multi = start != end;
    const std::string before = token.spaces_before();
    const std::string after(spacing_after_text(*token.storage(), token.index()));
    std::optional<std::string> ner;
    std::vector<std::string> multi_ner;
    if (multi) {
        result_dict entry;
        entry.set(keys.id, token_id_to_python({start, end}));
        entry.set(keys.text, token.text());
        set_optional_string_item(entry, keys.misc, compose_misc(token.misc(), before, after));
        set_optional_string_item(entry, keys.ner, token.ner());
        const std::vector<std::string> tags = token.multi_ner();
        if (!tags.empty()) entry.set(keys.multi_ner, tags);
        set_optional_count_item(entry, keys.start_char, token.start_char());
        set_optional_count_item(entry, keys.end_char, token.end_char());
        set_optional_bool_item(entry, keys.manual_expansion, token.manual_expansion());
        out.append(ex.finish(std::move(entry)));
    } else {
        ner = token.ner();
        multi_ner = token.multi_ner();
    }
    const WordSequence words = token.words();
    for (std::uint64_t i = 0; i < words.size(); ++i) {
        const Word word = words.at(static_cast<std::int64_t>(i));
        if (empties != nullptr) empties->append_before(out, word.id(), ex);
        result_dict entry = word_entry(word, ex, ner, multi_ner);
        // A word of a multi-word token has no spacing of its own.
        const std::optional<std::string> misc =
            multi ? compose_misc(word.misc(), "", " ") : compose_misc(word.misc(), before, after);
        // Replacing keeps the key's place; a new key goes last.
        if (misc) entry.replace(keys.misc, *misc);
        out.append(ex.finish(std::move(entry)));
    }
}

nb::list sentence_entries(const Sentence& sentence, Export& ex) {
    result_list out;
    EmptyWordCursor empties(sentence);
    const TokenSequence tokens = sentence.tokens();
    for (std::uint64_t i = 0; i < tokens.size(); ++i) {
        const Token token = tokens.at(static_cast<std::int64_t>(i));
        empties.append_before(out, token.id_range().first, ex);
        append_token_entries(out, token, ex, &empties);
    }
    empties.append_rest(out, ex);
    return ex.finish(std::move(out));
}

nb::list sentence_to_dicts(const Sentence& sentence) {
    Export ex(sentence.storage());
    return ex.result(sentence_entries(sentence, ex));
}

nb::list token_to_dicts(const Token& token) {
    Export ex(token.storage());
    result_list out;
    append_token_entries(out, token, ex, nullptr);
    return ex.result(ex.finish(std::move(out)));
}

nb::list document_to_dicts(const Document& doc) {
    Export ex(doc.storage());
    result_list out;
    const SentenceSequence sentences = doc.sentences();
    for (std::uint64_t i = 0; i < sentences.size(); ++i) {
        out.append(sentence_entries(sentences.at(static_cast<std::int64_t>(i)), ex));
    }
    return ex.result(ex.finish(std::move(out)));
}

nb::dict word_dict(const Word& word) {
    Export ex(word.storage());
    return ex.result(word_to_dict(word, ex, std::nullopt, {}));
}

// ---------------------------------------------------------------------------
// Text forms

// A format specification asks for CoNLL-U when it begins with "c" or "C".
bool wants_conll(std::string_view spec) {
    return !spec.empty() && (spec.front() == 'c' || spec.front() == 'C');
}

// json.dumps(entries, **options) as a str: the json module is Python code.
nb::str dumped(const nb::list& entries, const nb::dict& options) {
    const nb::object module = python_result([] { return PyImport_ImportModule("json"); });
    const nb::object dumps = module.attr("dumps");
    const nb::tuple arguments = new_tuple(entries);
    return python_result<nb::str>(
        [&] { return PyObject_Call(dumps.ptr(), arguments.ptr(), options.ptr()); });
}

nb::str document_repr(const Document& doc) {
    nb::list entries = document_to_dicts(doc);
    result_dict options;
    options.set("indent", 2);
    options.set("ensure_ascii", false);
    return dumped(entries, std::move(options).finish());
}

nb::str document_format(const Document& doc, const std::string& spec) {
    if (wants_conll(spec)) return new_str(document_conll(doc));
    nb::list entries = document_to_dicts(doc);
    result_dict options;
    options.set("ensure_ascii", false);
    return dumped(entries, std::move(options).finish());
}

nb::str sentence_repr(const Sentence& sentence) { return repr_of(sentence_to_dicts(sentence)); }

nb::str sentence_format(const Sentence& sentence, const std::string& spec) {
    if (wants_conll(spec)) return new_str(sentence_conll(sentence));
    return sentence_repr(sentence);
}

nb::str token_repr(const Token& token) { return repr_of(token_to_dicts(token)); }

nb::str word_repr(const Word& word) { return repr_of(word_dict(word)); }

// Adds a method to a class registered earlier.
template <class Func, class... Extra>
void add_method(nb::handle cls, const char* name, Func&& func, const Extra&... extra) {
    nb::cpp_function_def(std::forward<Func>(func), nb::scope(cls), nb::name(name),
                         nb::is_method(), extra...);
}

}  // namespace

nb::dict coref_attachment_to_dict(const CorefAttachment& attachment) {
    return attachment_entry(attachment, nb::cast(attachment.chain()->representative_text())).finish();
}

nb::object coref_word_position_to_python(const CorefWordPosition& position) {
    return word_id_to_python(position.word, position.empty_index);
}

std::string document_conll(const Document& document) {
    const DocumentRead read(document.storage());
    const LockedLooks looks;
    return document.to_conll();
}

std::string sentence_conll(const Sentence& sentence) {
    const DocumentRead read(sentence.storage());
    const LockedLooks looks;
    return sentence.to_conll();
}

void register_dictform(nb::module_& m) {
    const nb::object document = m.attr("Document");
    const nb::object sentence = m.attr("Sentence");
    const nb::object token = m.attr("Token");
    const nb::object word = m.attr("Word");

    nb::cpp_function_def(&document_from_dict, nb::scope(document), nb::name("from_dict"),
                         "sentences"_a, "text"_a = nb::none());
    add_method(document, "to_dict", &document_to_dicts);
    add_method(document, "__repr__", &document_repr);
    add_method(document, "__format__", &document_format);

    add_method(sentence, "to_dict", &sentence_to_dicts);
    add_method(sentence, "__repr__", &sentence_repr);
    add_method(sentence, "__format__", &sentence_format);

    add_method(token, "to_dict", &token_to_dicts);
    add_method(token, "__repr__", &token_repr);

    add_method(word, "to_dict", &word_dict);
    add_method(word, "__repr__", &word_repr);
}

}  // namespace lintara::detail
