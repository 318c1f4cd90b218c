/*
 * Speaks HTTP over raw loopback sockets. Each connection is bound to the chosen source address
 * before it connects, so the server sees that address as the peer. exchange writes the request
 * bytes, reads until the server closes or the deadline passes, and hands the bytes to parse. parse
 * splits them into status line, headers and body without validating them. get and post build the
 * request text first and turn an empty reply into an error.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace kestrune::testing {
namespace {

sockaddr_in ipv4(const std::string& address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // Anything not in dotted IPv4 form throws here, before a socket is opened.
  if (::inet_pton(AF_INET, address.c_str(), &out.sin_addr) != 1)
    throw std::runtime_error("not an IPv4 address: " + address);
  return out;
}

int open_connection(const std::string& source, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  // Port 0 lets the kernel pick the local port, so only the address is chosen.
  const sockaddr_in local = ipv4(source, 0);
  const sockaddr_in remote = ipv4("127.0.0.1", port);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) {
    // errno is saved first because close may change it.
    const int error = errno;
    ::close(fd);
    throw std::runtime_error(std::string("connect: ") + std::strerror(error));
  }
  return fd;
}

bool same_letters(std::string a, std::string b) {
  const auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // Content-Type and content-type compare equal. Only ASCII letters are folded.
  return lower(std::move(a)) == lower(std::move(b));
}

HttpResponse parse(const std::string& raw) {
  HttpResponse response;
  // Without a blank line the whole text is the head and the body stays empty.
  const std::size_t head_end = raw.find("\r\n\r\n");
  const std::string head = raw.substr(0, head_end);
  response.body = head_end == std::string::npos ? "" : raw.substr(head_end + 4);
  std::size_t start = 0;
  bool first = true;
  while (start <= head.size()) {
    std::size_t end = head.find("\r\n", start);
    if (end == std::string::npos) end = head.size();
    const std::string line = head.substr(start, end - start);
    if (first) {
      response.status_line = line;
      const std::size_t space = line.find(' ');
      // atoi reads the digits after the first space and stops at the next space, so "HTTP/1.1 404
      // Not Found" gives 404. A line with no digits there gives 0.
      if (space != std::string::npos) response.status = std::atoi(line.c_str() + space + 1);
      first = false;
    } else if (const std::size_t colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      // Strips leading spaces. A value made only of spaces ends up empty, because erase from
      // position 0 with npos removes everything.
      value.erase(0, value.find_first_not_of(' '));
      response.headers.emplace_back(line.substr(0, colon), value);
    }
    // After the last line, start passes the head's size and the loop ends. An empty head still
    // yields one empty status line.
    start = end + 2;
  }
  return response;
}

std::string request_text(const std::string& method, const std::string& target, std::uint16_t port,
                         const HeaderList& headers, const std::optional<std::string>& body) {
  std::string raw = method + " " + target + " HTTP/1.1\r\n";
  raw += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  // The server closes after replying, and that close is the end that exchange reads up to.
  raw += "Connection: close\r\n";
  for (const auto& [name, value] : headers) raw += name + ": " + value + "\r\n";
  // An empty body still gets "Content-Length: 0"; only a missing body gets no header.
  if (body) raw += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  raw += "\r\n";
  if (body) raw += *body;
  return raw;
}

}  // namespace

std::optional<std::string> HttpResponse::header(const std::string& name) const {
  for (const auto& [key, value] : headers)
    if (same_letters(key, name)) return value;
  return std::nullopt;
}

Json HttpResponse::json() const { return Json::parse(body); }

// The caller owns the returned descriptor and must close it.
int HttpClient::connect_raw() const { return open_connection(source_, port_); }

std::optional<HttpResponse> HttpClient::exchange(const std::string& raw,
                                                 std::chrono::milliseconds timeout) const {
  const int fd = open_connection(source_, port_);
  std::size_t sent = 0;
  while (sent < raw.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE.
    const ssize_t n = ::send(fd, raw.data() + sent, raw.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server may close before taking everything (413)
    sent += static_cast<std::size_t>(n);
  }
  std::string received;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::array<char, 65536> buffer{};
  // The time left is recomputed each round, so all the reads together stay within timeout.
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd entry{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) == 0) {
      ::close(fd);
      throw std::runtime_error("the server did not close the connection in time");
    }
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n <= 0) break;  // closed, or reset after a reply cut short
    received.append(buffer.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A connection closed with no bytes counts as no reply at all, and get and post turn that into
  // an error.
  if (received.empty()) return std::nullopt;
  return parse(received);
}

HttpResponse HttpClient::get(const std::string& target, const HeaderList& headers) const {
  std::optional<HttpResponse> response =
      exchange(request_text("GET", target, port_, headers, std::nullopt));
  if (!response) throw std::runtime_error("no reply to GET " + target);
  return *response;
}

HttpResponse HttpClient::post(const std::string& target, const std::optional<std::string>& body,
                              const HeaderList& headers) const {
  std::optional<HttpResponse> response =
      exchange(request_text("POST", target, port_, headers, body));
  if (!response) throw std::runtime_error("no reply to POST " + target);
  return *response;
}

bool can_bind_source(const std::string& address) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in local = ipv4(address, 0);
  // A string that is not IPv4 throws in ipv4 rather than returning false.
  const bool ok = ::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) == 0;
  ::close(fd);
  return ok;
}

}  // namespace kestrune::testing
