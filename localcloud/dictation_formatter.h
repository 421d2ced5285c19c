#pragma once

// The offline answer of /generate: spoken words made into written text without a language model.
// Deterministic, linear in the input, and safe for any bytes (ill-formed UTF-8 becomes U+FFFD,
// a character is never split).

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::localcloud {

// Turns dictated words into written text:
// - spoken punctuation becomes marks: "comma" , "period" / "full stop" . "question mark" ?
//   "exclamation mark" / "exclamation point" ! "colon" : "semicolon" ; — attached to the word
//   before it, one blank after it; "new line" starts a line, "new paragraph" a paragraph (a
//   paragraph that ends in a word gets its full stop first);
// - fillers (um, uh, er, erm, ah, hmm and their drawn-out forms) are dropped, and a word said
//   twice in a row is kept once ("the the" → "the", ignoring case);
// - the first word, a word after . ? ! and a word that starts a line or paragraph get a capital;
//   so do the pronoun "i" and its contractions ("i'm" → "I'm");
// - marks that cannot stand are dropped (at the start of a text or line, a second mark in a
//   row: a later . ? ! replaces an earlier mark), blanks are collapsed, and a text that does not
//   end in . ? ! gets a full stop (a trailing , ; : becomes one).
// Punctuation the words already carry ("hello," "really?") is kept and handled the same way.
// Only ASCII letters change case; other words pass through unchanged. Text of nothing but
// fillers, marks or blanks gives the empty text.
std::string format_dictation(std::string_view spoken);

// The text the application shows for an answer: the text itself when it is one line of at most
// `max_chars` characters; otherwise its beginning — up to the last sentence end, else the last
// word end, within the first line and `max_chars` characters — followed by "…". Blank text
// gives the empty text.
inline constexpr std::size_t DISPLAY_MAX_CHARS = 60;
std::string shorten_for_display(std::string_view text, std::size_t max_chars = DISPLAY_MAX_CHARS);

}  // namespace velmora::localcloud
