#pragma once

#include <string>
#include <string_view>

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

}  // namespace kestrune::text
