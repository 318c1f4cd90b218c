#pragma once

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

// The product's HTTP client (libcurl): JSON requests to language-model endpoints and short
// probes of a local server. Only http and https URLs are followed.
namespace kestrune {

// The request never got an answer: no connection, a time-out, a refused URL. The text says why.
class HttpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a server answered. Named apart from the companion server's own reply type: two types of
// one name in one program would break the rule that each has a single definition.
struct HttpClientReply {
  long status = 0;
  std::string body;
};

// POSTs a JSON body with the given extra "Name: value" headers. Any HTTP status comes back as
// a reply; only transport failures throw.
HttpClientReply http_post_json(const std::string& url, const std::string& body,
                               const std::vector<std::string>& headers,
                               std::chrono::milliseconds timeout);

// GETs url. Any HTTP status comes back as a reply; only transport failures throw.
HttpClientReply http_get(const std::string& url, std::chrono::milliseconds timeout);

}  // namespace kestrune
