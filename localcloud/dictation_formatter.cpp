#include "localcloud/dictation_formatter.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "base/text_codec.h"

namespace velmora::localcloud {
namespace {

constexpr std::string_view REPLACEMENT_UTF8 = "\xEF\xBF\xBD";
constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";
constexpr std::string_view RIGHT_SINGLE_QUOTE = "\xE2\x80\x99";

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool is_mark(char c) {
    return c == ',' || c == '.' || c == '?' || c == '!' || c == ':' || c == ';';
}
bool is_terminal(char c) {
    return c == '.' || c == '?' || c == '!';
}
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}
char to_lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}
char to_upper(char c) {
    return is_lower(c) ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = to_lower(c);
    return out;
}

// Every ill-formed sequence replaced, so that what follows may cut and join freely at ASCII bytes
// (which never occur inside a multi-byte character).
std::string well_formed(std::string_view text) {
    if (base::is_valid_utf8(text)) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto step = base::decode_utf8(text, i);
        if (step.valid) {
            out.append(text.substr(i, step.size));
        } else {
            out.append(REPLACEMENT_UTF8);
        }
        i += step.size;
    }
    return out;
}

enum class Kind { word, mark, line_break };

struct Item {
    Kind kind;
    std::string_view text;  // the word
    std::string key;        // the word in lower case, for comparisons
    char mark = 0;
    int breaks = 0;  // 1: new line, 2: new paragraph
};

Item word_item(std::string_view text) {
    return Item{Kind::word, text, lower_ascii(text)};
}
Item mark_item(char mark) {
    return Item{Kind::mark, {}, {}, mark};
}
Item break_item(int breaks) {
    return Item{Kind::line_break, {}, {}, 0, breaks};
}

// One blank-separated token: its word and the marks that trail it. A word with a full stop
// inside ("e.g.", "U.S.") keeps its full stops as part of itself.
void split_token(std::string_view token, std::vector<Item>& items) {
    std::size_t core_end = token.size();
    while (core_end > 0 && is_mark(token[core_end - 1])) --core_end;
    if (token.substr(0, core_end).find('.') != std::string_view::npos) {
        while (core_end < token.size() && token[core_end] == '.') ++core_end;
    }
    if (core_end > 0) items.push_back(word_item(token.substr(0, core_end)));
    for (std::size_t i = core_end; i < token.size(); ++i) items.push_back(mark_item(token[i]));
}

bool is_filler(std::string_view key) {
    static constexpr std::array<std::string_view, 12> FILLERS = {
        "um", "umm", "uh", "uhh", "uhm", "er", "erm", "ah", "ahh", "hmm", "hmmm", "hm"};
    for (const auto filler : FILLERS) {
        if (key == filler) return true;
    }
    return false;
}

std::optional<Item> spoken_single(std::string_view key) {
    if (key == "comma") return mark_item(',');
    if (key == "period") return mark_item('.');
    if (key == "colon") return mark_item(':');
    if (key == "semicolon") return mark_item(';');
    return std::nullopt;
}

std::optional<Item> spoken_pair(std::string_view first, std::string_view second) {
    if (first == "full" && second == "stop") return mark_item('.');
    if (first == "question" && second == "mark") return mark_item('?');
    if (first == "exclamation" && (second == "mark" || second == "point")) return mark_item('!');
    if (first == "new" && second == "line") return break_item(1);
    if (first == "new" && second == "paragraph") return break_item(2);
    return std::nullopt;
}

// The tokens as words, marks and breaks: spoken punctuation recognised, fillers dropped, a word
// said twice in a row kept once.
std::vector<Item> items_of(std::string_view text) {
    std::vector<Item> raw;
    for (std::size_t i = 0; i < text.size();) {
        while (i < text.size() && is_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_space(text[i])) ++i;
        if (i > start) split_token(text.substr(start, i - start), raw);
    }
    std::vector<Item> items;
    items.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        Item& item = raw[i];
        if (item.kind != Kind::word) {
            items.push_back(std::move(item));
            continue;
        }
        if (i + 1 < raw.size() && raw[i + 1].kind == Kind::word) {
            if (auto spoken = spoken_pair(item.key, raw[i + 1].key)) {
                items.push_back(std::move(*spoken));
                ++i;
                continue;
            }
        }
        if (auto spoken = spoken_single(item.key)) {
            items.push_back(std::move(*spoken));
            continue;
        }
        if (is_filler(item.key)) continue;
        if (!items.empty() && items.back().kind == Kind::word && items.back().key == item.key) {
            continue;
        }
        items.push_back(std::move(item));
    }
    return items;
}

bool is_pronoun_i(std::string_view key) {
    if (key == "i") return true;
    std::string_view rest;
    if (key.starts_with("i'")) {
        rest = key.substr(2);
    } else if (key.starts_with(std::string("i").append(RIGHT_SINGLE_QUOTE))) {
        rest = key.substr(1 + RIGHT_SINGLE_QUOTE.size());
    } else {
        return false;
    }
    return rest == "m" || rest == "ve" || rest == "ll" || rest == "d";
}

bool is_opening(char c) {
    return c == '"' || c == '\'' || c == '(' || c == '[' || c == '{';
}

// Capitalises the word's first letter, passing over opening quotes and brackets.
void capitalise(std::string& word) {
    for (char& c : word) {
        if (is_opening(c)) continue;
        c = to_upper(c);
        return;
    }
}

bool is_closing(char c) {
    return c == '"' || c == '\'' || c == ')' || c == ']' || c == '}';
}

// Whether the text already ends a sentence, closing quotes and brackets aside.
bool ends_sentence(std::string_view text) {
    while (!text.empty() && is_closing(text.back())) text.remove_suffix(1);
    if (text.ends_with(ELLIPSIS)) return true;
    return !text.empty() && is_terminal(text.back());
}

// Closes the sentence the text ends with: a trailing , ; : becomes a full stop, a missing full
// stop is added.
void close_sentence(std::string& out) {
    if (out.empty() || ends_sentence(out)) return;
    if (is_mark(out.back())) {
        out.back() = '.';
    } else {
        out.push_back('.');
    }
}

}  // namespace

std::string format_dictation(std::string_view spoken) {
    const std::string text = well_formed(spoken);
    const std::vector<Item> items = items_of(text);

    std::string out;
    out.reserve(text.size() + 2);
    Kind last = Kind::line_break;  // what was written last; a line break at the very start
    int pending_breaks = 0;        // a break is written only when a word follows it
    bool capital_next = true;

    for (const Item& item : items) {
        switch (item.kind) {
            case Kind::word: {
                if (out.empty()) {
                    pending_breaks = 0;
                } else if (pending_breaks > 0) {
                    if (pending_breaks == 2 && last == Kind::word) close_sentence(out);
                    out.append(static_cast<std::size_t>(pending_breaks), '\n');
                    pending_breaks = 0;
                    capital_next = true;
                } else {
                    out.push_back(' ');
                }
                std::string word(item.text);
                if (capital_next || is_pronoun_i(item.key)) capitalise(word);
                out += word;
                capital_next = false;  // "e.g." and "U.S." end no sentence
                last = Kind::word;
                break;
            }
            case Kind::mark: {
                if (out.empty() || pending_breaks > 0 || last == Kind::line_break) break;
                const char m = item.mark;
                const char previous = out.back();
                if (last == Kind::mark) {
                    if (is_terminal(m) || !is_terminal(previous)) out.back() = m;
                } else if (!(m == '.' && previous == '.')) {
                    out.push_back(m);
                }
                if (is_terminal(out.back())) capital_next = true;
                last = Kind::mark;
                break;
            }
            case Kind::line_break:
                if (!out.empty()) pending_breaks = std::max(pending_breaks, item.breaks);
                break;
        }
    }
    close_sentence(out);
    return out;
}

std::string shorten_for_display(std::string_view text, std::size_t max_chars) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    std::string whole = well_formed(text);
    const std::string_view all(whole);
    const std::string_view line = all.substr(0, all.find('\n'));

    // The byte length of the first max_chars characters of the line, and whether that is all.
    std::size_t limit = 0;
    std::size_t chars = 0;
    while (limit < line.size() && chars < max_chars) {
        limit += base::decode_utf8(line, limit).size;
        ++chars;
    }
    if (limit == all.size()) return whole;

    std::string_view window = line.substr(0, limit);
    const bool whole_line = limit == line.size();
    // The last sentence end in the window: a terminal mark followed by a blank or the line end.
    std::size_t cut = std::string_view::npos;
    for (std::size_t i = window.size(); i > 0; --i) {
        const bool followed_by_end = i == window.size() ? whole_line : window[i] == ' ';
        if (is_terminal(window[i - 1]) && followed_by_end) {
            cut = i;
            break;
        }
    }
    std::string out;
    if (cut != std::string_view::npos) {
        out = std::string(window.substr(0, cut)) + " ";
    } else {
        // Else the last word end; a single word longer than the window is cut at a character.
        if (!whole_line && line[limit] != ' ') {
            const auto space = window.rfind(' ');
            if (space != std::string_view::npos) window = window.substr(0, space);
        }
        while (!window.empty() && (is_space(window.back()) || window.back() == ',' ||
                                   window.back() == ';' || window.back() == ':')) {
            window.remove_suffix(1);
        }
        out = std::string(window);
    }
    out.append(ELLIPSIS);
    return out;
}

}  // namespace velmora::localcloud
