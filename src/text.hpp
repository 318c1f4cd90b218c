#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Unicode questions about UTF-8 text. This is the one place that talks to ICU.
// Bytes that are not valid UTF-8 are never white space and are kept as they are.
namespace kestrune::text {

// True for code points with the Unicode White_Space property (U+3000 and U+00A0
// included, the zero-width space U+200B not).
bool is_space(char32_t c);
bool is_letter(char32_t c);
bool is_digit(char32_t c);

// Leading and trailing white space removed.
std::string trim(std::string_view s);
// Every white-space character removed, wherever it stands.
std::string remove_whitespace(std::string_view s);
// Unicode full case folding ("ß" becomes "ss").
std::string case_fold(std::string_view s);
// Lower case by the root locale's rules.
std::string to_lower(std::string_view s);

// Whether every byte belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view s);

// Code points of the text; invalid bytes come back as U+FFFD.
std::u32string to_utf32(std::string_view s);
std::string to_utf8(std::u32string_view s);
// Number of code points.
std::size_t length(std::string_view s);

// The code point whose encoding starts at s[offset], and its length in bytes. A byte that
// starts no well-formed sequence (malformed, cut short, overlong, a surrogate, beyond U+10FFFF)
// comes back as U+FFFD covering that one byte, with valid false.
struct DecodedChar {
  char32_t code_point;
  std::size_t length;
  bool valid;
};
DecodedChar decode_at(std::string_view s, std::size_t offset);
// The text with every byte that starts no well-formed sequence dropped, cut after its first
// max_chars characters.
std::string valid_utf8(std::string_view s, std::size_t max_chars = std::string_view::npos);
// The lines of a text, split at every line break (LF, CR, CR LF, VT, FF, FS, GS, RS, NEL,
// U+2028, U+2029), without the breaks. A final break adds no empty line.
std::vector<std::string> split_lines(std::string_view s);

// The pieces between the separators; n separators give n + 1 pieces, empty ones included.
std::vector<std::string_view> split(std::string_view s, char separator);

// A finite decimal real ("12", "-3.5", "1e-3"), white space around it allowed; the decimal
// point is always ".", whatever the locale. Anything else gives nothing.
std::optional<double> parse_real(std::string_view s);
// A decimal real as above truncated toward zero, when the result fits an int.
std::optional<int> parse_truncated_int(std::string_view s);
// At most max_chars code points; a longer text is cut there and ends with "…". For quoting
// a bad value in a message without repeating all of it.
std::string shorten(std::string_view s, std::size_t max_chars = 40);

// Stored text made safe for a terminal: C0 and C1 control characters and DEL, and bytes that
// are not UTF-8, shown escaped ("\n", "\r", "\t", "\x1b", "\u009b", "\xff"); all other text,
// backslashes included, as it is.
std::string printable(std::string_view s);

}  // namespace kestrune::text
