#pragma once

// The program's one UTF-8 decoder and one Base64 codec. Text from outside (backend answers,
// tokens read from disk, transcripts) is checked and taken apart here and nowhere else, so every
// part of the program agrees on what counts as well-formed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace velmora::base {

// --- UTF-8 ---------------------------------------------------------------------------------------

inline constexpr char32_t REPLACEMENT_CHARACTER = 0xFFFD;

// What one decoding step found at a position of a text.
struct Utf8Step {
    char32_t code_point;  // the character; REPLACEMENT_CHARACTER when ill-formed
    std::size_t size;     // bytes taken, at least 1
    bool valid;
};

// Decodes the sequence that starts at text[pos] (pos < text.size()). Well-formed is Unicode's
// definition: no overlong form, no UTF-16 surrogate, nothing beyond U+10FFFF. An ill-formed
// sequence takes only its maximal subpart (the byte that broke it starts the next step), so
// replacing each ill-formed step by U+FFFD is the usual replacement policy and never swallows a
// well-formed neighbour.
Utf8Step decode_utf8(std::string_view text, std::size_t pos);

// Where the first ill-formed sequence starts; nullopt for well-formed text.
std::optional<std::size_t> find_invalid_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// The length of the longest prefix of at most `max_bytes` that does not end inside a sequence
// (a text cut there stays decodable).
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);

// --- Base64 --------------------------------------------------------------------------------------

enum class Base64Alphabet {
    standard,  // "+" and "/"
    url_safe,  // "-" and "_"
};

// A text that is not Base64 of anything; the message says why.
class Base64Error : public Error {
  public:
    using Error::Error;
};

// Base64 with padding.
std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard);

// Accepts only canonical text, exactly what base64_encode writes: characters of the alphabet, a
// length that is a multiple of four, padding only at the end and unused bits zero. Each text
// then has one decoding and each byte string one text, which authenticated tokens rely on.
// Nullopt for anything else. No copy of the decoded bytes is left behind in freed memory.
std::optional<std::string> base64_decode_strict(std::string_view text,
                                                Base64Alphabet alphabet = Base64Alphabet::standard);

// Lenient about stray characters, strict about padding, for Base64 that may arrive wrapped or
// decorated: characters outside the standard alphabet are skipped, padding that completes a
// group ends the text (what follows is not read), and a text that stops inside a group without
// its padding is refused, so a truncated text is never taken for a shorter one. Throws
// Base64Error.
std::string base64_decode_lenient(std::string_view text);

}  // namespace velmora::base
