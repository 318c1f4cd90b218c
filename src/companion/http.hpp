#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "json_io.hpp"

// The companion's view of one HTTP exchange, independent of the listener library: the request
// as received, query decoding, and the replies the server knows how to send.
namespace kestrune {

// One request, whole: the listener fills it before the handler runs.
struct HttpRequest {
  std::string method;
  std::string target;        // as received: path, then "?" and the query
  std::string peer_address;  // numeric address of the connection's peer ("127.0.0.1", "::1")
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // absent when the request declared no Content-Length

  // The first header of that name, compared regardless of letter case.
  std::optional<std::string> header(std::string_view name) const;
};

// The target split at the first "?" (the query) and "#" (dropped). Neither part is decoded.
struct RequestTarget {
  std::string path;
  std::string query;
};
RequestTarget split_target(std::string_view target);

// Percent escapes decoded; a malformed escape is kept as it is. With plus_is_space, as for
// form data, "+" is a blank.
std::string percent_decode(std::string_view text, bool plus_is_space = false);

// A query decoded as form data. A parameter with an empty value counts as absent, and of a
// repeated parameter the first value counts.
class QueryParams {
 public:
  explicit QueryParams(std::string_view query);

  // "" when absent.
  std::string get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

// A request that cannot be answered: the listener sends nothing, reports the message and
// closes the connection.
class RequestFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Text read as a decimal integer: blanks around it and a sign allowed, nothing else. Values
// beyond 64 bits are held at the largest magnitude.
std::optional<std::int64_t> parse_decimal(std::string_view text);

// A whole-number query parameter read as a decimal (blanks and a sign allowed), the default
// when absent. Anything else throws RequestFailure.
std::int64_t whole_number_param(const QueryParams& query, std::string_view name,
                                std::int64_t default_value);

// What the listener sends back: a body in memory, or a file's bytes.
struct HttpReply {
  unsigned status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::filesystem::path> file;
};

inline constexpr std::string_view JSON_CONTENT_TYPE = "application/json; charset=utf-8";

// The one form of every JSON reply: one line, ", " and ": ", non-ASCII as is.
HttpReply _send_json(const Json& payload, unsigned status = 200);
// The standard error page: a small HTML document naming the status and the message.
HttpReply error_page(unsigned status, std::string_view message);

// An error reply of an endpoint: {"ok": false, "error": code} and, when given, "message".
struct ApiError {
  unsigned status = 400;
  std::string error;
  std::optional<std::string> message;

  unsigned http_status() const { return status; }
  Json to_json() const;
};

// A record's JSON as the reply, with the record's own status when it has one.
template <typename Record>
HttpReply reply_for(const Record& record) {
  if constexpr (requires { record.http_status(); })
    return _send_json(record.to_json(), record.http_status());
  else
    return _send_json(record.to_json());
}

template <typename... Records>
HttpReply reply_for(const std::variant<Records...>& result) {
  return std::visit([](const auto& record) { return reply_for(record); }, result);
}

}  // namespace kestrune
