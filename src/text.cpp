/*
 * UTF-8 text helpers built on ICU: Unicode classification, trimming, case mapping, conversion to
 * and from UTF-32, line and field splitting, number parsing, and shortening or escaping for
 * display. Two decoders sit underneath. for_each_code_point walks the string with ICU's U8_NEXT,
 * while decode_at is a hand-written decoder that always steps over a bad sequence one byte at a
 * time. Ill-formed input is never an error: each function keeps, drops, replaces or escapes the
 * bad bytes. The functions share no state.
 */
#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cmath>
#include <limits>
#include <locale>
#include <sstream>

namespace kestrune::text {
namespace {

// Calls visit(code_point, begin, end) for each code point, with byte offsets.
// Invalid sequences arrive as a negative code point covering the bad bytes.
template <typename Visit>
void for_each_code_point(std::string_view s, Visit visit) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(s.data());
  const auto size = static_cast<int32_t>(s.size());
  int32_t offset = 0;
  while (offset < size) {
    const int32_t begin = offset;
    UChar32 c = 0;
    // U8_NEXT advances offset by at least one byte each time, so the loop ends even on garbage.
    U8_NEXT(bytes, offset, size, c);
    visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(offset));
  }
}

// Writes digits hex digits of value, most significant first: value 0x1b with 2 digits and prefix
// \x gives \x1b.
void append_hex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

std::string to_std(const icu::UnicodeString& u) {
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

bool is_space(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)); }
bool is_letter(char32_t c) { return u_isalpha(static_cast<UChar32>(c)); }
bool is_digit(char32_t c) { return u_isdigit(static_cast<UChar32>(c)); }

std::string trim(std::string_view s) {
  // first starts at s.size() as a mark that nothing has been kept yet; last is the end byte of the
  // last kept code point. Bad bytes count as content and survive, and all-space input gives an
  // empty string.
  std::size_t first = s.size();
  std::size_t last = 0;
  for_each_code_point(s, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c >= 0 && is_space(static_cast<char32_t>(c))) return;
    if (first == s.size()) first = begin;
    last = end;
  });
  if (first == s.size()) return {};
  return std::string(s.substr(first, last - first));
}

std::string remove_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c >= 0 && is_space(static_cast<char32_t>(c))) return;
    // Copies the original bytes of each kept code point, bad sequences included, so nothing is
    // re-encoded.
    out.append(s.substr(begin, end - begin));
  });
  return out;
}

std::string case_fold(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  return to_std(u.foldCase(U_FOLD_CASE_DEFAULT));
}

std::string to_lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), s.size()));
  // The root locale keeps the mapping free of any language's special casing rules.
  return to_std(u.toLower(icu::Locale::getRoot()));
}

bool is_valid_utf8(std::string_view s) {
  bool valid = true;
  for_each_code_point(s, [&](UChar32 c, std::size_t, std::size_t) { valid = valid && c >= 0; });
  return valid;
}

std::u32string to_utf32(std::string_view s) {
  std::u32string out;
  // Each code point takes at least one byte, so s.size() is an upper bound on the result.
  out.reserve(s.size());
  for_each_code_point(s, [&](UChar32 c, std::size_t, std::size_t) {
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  });
  return out;
}

std::string to_utf8(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) {
    uint8_t buffer[U8_MAX_LENGTH];
    int32_t length = 0;
    UBool error = false;
    U8_APPEND(buffer, length, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
    // U8_APPEND fails for surrogates and values above 0x10FFFF; those become the UTF-8 bytes of
    // U+FFFD.
    if (error) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
  }
  return out;
}

// Each bad sequence reported by U8_NEXT counts as one.
std::size_t length(std::string_view s) {
  std::size_t count = 0;
  for_each_code_point(s, [&](UChar32, std::size_t, std::size_t) { ++count; });
  return count;
}

// Precondition: offset < s.size(). Example: E2 82 AC builds 0x02, then 0x82, then 0x20AC, with
// length 3. Every failure returns U+FFFD with length 1, so callers resume at the next byte.
DecodedChar decode_at(std::string_view s, std::size_t offset) {
  constexpr DecodedChar kBad{U'\uFFFD', 1, false};
  const auto lead = static_cast<unsigned char>(s[offset]);
  if (lead < 0x80) return {lead, 1, true};
  std::size_t length = 0;
  char32_t c = 0;
  // Leads C0 and C1 could only start overlong two-byte forms, so they are rejected here.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  } else {
    return kBad;
  }
  if (offset + length > s.size()) return kBad;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(s[offset + k]);
    if ((next & 0xC0) != 0x80) return kBad;
    c = (c << 6) | (next & 0x3F);
  }
  // A three- or four-byte form must actually need its length. Surrogate halves and values past
  // U+10FFFF are rejected as well.
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return kBad;
  return {c, length, true};
}

// Drops every bad byte and keeps at most max_chars valid code points, copied byte for byte.
std::string valid_utf8(std::string_view s, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < s.size() && chars < max_chars;) {
    const DecodedChar decoded = decode_at(s, i);
    if (decoded.valid) {
      out.append(s.substr(i, decoded.length));
      ++chars;
    }
    i += decoded.length;
  }
  return out;
}

std::vector<std::string> split_lines(std::string_view s) {
  static const std::u32string_view kBreaks = U"\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029";
  std::vector<std::string> lines;
  const std::u32string code_points = to_utf32(s);
  std::u32string current;
  for (std::size_t i = 0; i < code_points.size(); ++i) {
    const char32_t c = code_points[i];
    if (kBreaks.find(c) == std::u32string_view::npos) {
      current.push_back(c);
      continue;
    }
    // CR LF counts as one break. Each break ends the current line even when it is empty, so
    // "a\n\nb" gives a, empty, b. A trailing break adds no empty last line, and empty input gives
    // no lines.
    if (c == U'\r' && i + 1 < code_points.size() && code_points[i + 1] == U'\n') ++i;
    lines.push_back(to_utf8(current));
    current.clear();
  }
  if (!current.empty()) lines.push_back(to_utf8(current));
  return lines;
}

std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> pieces;
  // Always yields at least one piece: "" gives one empty piece, and "a," gives a and an empty
  // piece. The pieces view s, which must outlive them.
  while (true) {
    const std::size_t at = s.find(separator);
    pieces.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    s.remove_prefix(at + 1);
  }
}

std::optional<double> parse_real(std::string_view s) {
  const std::string trimmed = trim(s);
  if (trimmed.empty()) return std::nullopt;
  std::istringstream in(trimmed);
  // The classic locale makes '.' the decimal point whatever the global locale is.
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  // Rejects trailing text such as "1.5x", as well as infinities and NaN.
  if (in.fail() || in.peek() != std::char_traits<char>::eof() || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::optional<int> parse_truncated_int(std::string_view s) {
  const std::optional<double> value = parse_real(s);
  if (!value) return std::nullopt;
  // Truncates toward zero, so "-2.7" gives -2; a value outside int's range gives nothing.
  const double whole = std::trunc(*value);
  if (whole < std::numeric_limits<int>::min() || whole > std::numeric_limits<int>::max())
    return std::nullopt;
  return static_cast<int>(whole);
}

std::string shorten(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).length) {
    // Cuts before code point max_chars + 1: with max 3, "abcde" gives "abc…", while "abc" comes
    // back unchanged.
    if (count++ == max_chars) return std::string(s.substr(0, i)) + "…";
  }
  return std::string(s);
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const DecodedChar decoded = decode_at(s, i);
    const char32_t c = decoded.code_point;
    if (!decoded.valid) {
      // A bad byte is escaped alone and the walk moves on by one byte.
      append_hex(out, "\\x", static_cast<unsigned char>(s[i]), 2);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7F) {
      append_hex(out, "\\x", static_cast<unsigned>(c), 2);
    } else if (c >= 0x80 && c <= 0x9F) {
      append_hex(out, "\\u", static_cast<unsigned>(c), 4);
    } else {
      out.append(s.substr(i, decoded.length));
    }
    i += decoded.length;
  }
  return out;
}

}  // namespace kestrune::text
