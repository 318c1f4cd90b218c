#include "text.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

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
    U8_NEXT(bytes, offset, size, c);
    visit(c, static_cast<std::size_t>(begin), static_cast<std::size_t>(offset));
  }
}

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
  return to_std(u.toLower(icu::Locale::getRoot()));
}

std::u32string to_utf32(std::string_view s) {
  std::u32string out;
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
    if (error) {
      out += "\xEF\xBF\xBD";
      continue;
    }
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
  }
  return out;
}

std::size_t length(std::string_view s) {
  std::size_t count = 0;
  for_each_code_point(s, [&](UChar32, std::size_t, std::size_t) { ++count; });
  return count;
}

std::string shorten(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  std::size_t cut = s.size();
  for_each_code_point(s, [&](UChar32, std::size_t begin, std::size_t) {
    if (count++ == max_chars && cut == s.size()) cut = begin;
  });
  if (cut == s.size()) return std::string(s);
  return std::string(s.substr(0, cut)) + "…";
}

std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for_each_code_point(s, [&](UChar32 c, std::size_t begin, std::size_t end) {
    if (c < 0) {
      for (std::size_t i = begin; i < end; ++i)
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
      out.append(s.substr(begin, end - begin));
    }
  });
  return out;
}

}  // namespace kestrune::text
