#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json_io.hpp"

namespace kestrune::testing {

// A reply as the bytes on the wire showed it.
struct HttpResponse {
  std::string status_line;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name, regardless of letter case.
  std::optional<std::string> header(const std::string& name) const;
  Json json() const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A plain TCP client on loopback, so tests see exactly what the server sends and can send
// what no well-behaved client would. source is the local address to connect from; any
// 127.x.y.z address works on Linux and counts as a remote peer for the server's local test.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port, std::string source = "127.0.0.1")
      : port_(port), source_(std::move(source)) {}

  // Sends the bytes, then reads until the server closes. Nothing when it closed without a
  // byte. Throws when the connection fails or the server does not close within timeout.
  std::optional<HttpResponse> exchange(
      const std::string& raw, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Well-formed HTTP/1.1 requests with a Host header; throws when no reply comes.
  HttpResponse get(const std::string& target, const HeaderList& headers = {}) const;
  // No body means no Content-Length header at all.
  HttpResponse post(const std::string& target, const std::optional<std::string>& body,
                    const HeaderList& headers = {}) const;

  // Opens a connection and leaves it open: the descriptor, for tests that hold connections.
  int connect_raw() const;

 private:
  std::uint16_t port_;
  std::string source_;
};

// Whether this machine lets a socket bind to the address (127.0.0.2 works on Linux only).
bool can_bind_source(const std::string& address);

}  // namespace kestrune::testing
