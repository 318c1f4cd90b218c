/*
 * Parses and answers HTTP at the companion's level: case-insensitive header lookup, splitting the
 * target, percent and form decoding of queries, strict decimal parsing of query numbers, and
 * building JSON replies and HTML error pages. QueryParams decodes once at construction, and
 * whole_number_param and the endpoints read from it. RequestFailure marks input that gets no reply
 * at all.
 */
#include "companion/http.hpp"

#include <limits>

#include "text.hpp"

namespace kestrune {
namespace {

// -1 marks a character that is not a hex digit, which makes percent_decode keep the escape as it
// is.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Any status not listed reads "Error".
std::string_view reason_phrase(unsigned status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 413:
      return "Content Too Large";
    case 501:
      return "Not Implemented";
    default:
      return "Error";
  }
}

// Escapes &, <, > and double quotes so the message appears as text in the error page.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_letters(key, name)) return value;
  return std::nullopt;
}

RequestTarget split_target(std::string_view target) {
  // The fragment goes first, so a "?" after "#" starts no query: "/a#b?c" gives path "/a" and an
  // empty query.
  const std::size_t fragment = target.find('#');
  if (fragment != std::string_view::npos) target = target.substr(0, fragment);
  const std::size_t question = target.find('?');
  if (question == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, question)), std::string(target.substr(question + 1))};
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  // A "+" becomes a blank only with plus_is_space; a "%" needs two hex digits after it: "%41"
  // becomes "A", while "%4" at the end and "%zz" stay literal.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+' && plus_is_space) {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryParams::QueryParams(std::string_view query) {
  std::size_t start = 0;
  // The <= lets the last field be read, even an empty one after a trailing "&"; the loop ends once
  // start passes the size.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view field = query.substr(start, end - start);
    // E.g. "a=1&b=&c&a=2" keeps a=1 and a=2 only: b has an empty value and c no "=", and get
    // returns the first a.
    const std::size_t equals = field.find('=');
    if (equals != std::string_view::npos) {
      std::string value = percent_decode(field.substr(equals + 1), true);
      if (!value.empty())
        params_.emplace_back(percent_decode(field.substr(0, equals), true), value);
    }
    start = end + 1;
  }
}

std::string QueryParams::get(std::string_view name) const {
  for (const auto& [key, value] : params_)
    if (key == name) return value;
  return "";
}

std::optional<std::int64_t> parse_decimal(std::string_view raw) {
  const std::string trimmed = text::trim(raw);
  std::string_view digits = trimmed;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  // A bare sign, an empty string or any inner blank or letter gives nullopt.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  std::int64_t value = 0;
  const std::int64_t bound = std::numeric_limits<std::int64_t>::max();
  for (char c : digits) {
    const int digit = c - '0';
    // Checks whether value*10+digit would exceed the maximum before computing it; e.g. 20 nines
    // clamp to the largest int64, and with "-" to its negation, not the minimum.
    if (value > (bound - digit) / 10) return negative ? -bound : bound;
    value = value * 10 + digit;
  }
  return negative ? -value : value;
}

std::int64_t whole_number_param(const QueryParams& query, std::string_view name,
                                std::int64_t default_value) {
  const std::string raw = query.get(name);
  // QueryParams already drops empty values, so an empty raw means the parameter was missing or
  // given empty.
  if (raw.empty()) return default_value;
  if (const std::optional<std::int64_t> value = parse_decimal(raw)) return *value;
  // The message shows at most the first 20 bytes of the value, followed by an ellipsis.
  const std::string shown = raw.size() > 20 ? raw.substr(0, 20) + "…" : raw;
  throw RequestFailure("query parameter " + std::string(name) + " is not a whole number: '" +
                       shown + "'");
}

HttpReply _send_json(const Json& payload, unsigned status) {
  return {.status = status,
          .content_type = std::string(JSON_CONTENT_TYPE),
          .body = to_compact_json(payload)};
}

HttpReply error_page(unsigned status, std::string_view message) {
  const std::string code = std::to_string(status);
  const std::string shown = html_escape(message);
  std::string body =
      "<!DOCTYPE HTML>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
      "<title>Error response</title>\n</head>\n<body>\n<h1>Error response</h1>\n"
      "<p>Error code: " +
      code + "</p>\n<p>Message: " + shown + ".</p>\n<p>Error code explanation: " + code + " - " +
      std::string(reason_phrase(status)) + ".</p>\n</body>\n</html>\n";
  return {.status = status, .content_type = "text/html;charset=utf-8", .body = std::move(body)};
}

Json ApiError::to_json() const {
  Json out = Json::object();
  out["ok"] = false;
  out["error"] = error;
  // message is left out of the JSON entirely when absent, not sent as null.
  if (message) out["message"] = *message;
  return out;
}

}  // namespace kestrune
