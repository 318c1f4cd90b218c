#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <stdexcept>
#include <string>

#include "errors.hpp"
#include "stop_token.hpp"

// The companion's HTTP listener: the web interface for the phone and the desktop window, and
// the JSON API for it and for outside agents, on one port. Every request runs on a thread of
// its own and loads the configuration afresh.
namespace kestrune {

inline constexpr const char* DEFAULT_COMPANION_HOST = "0.0.0.0";
inline constexpr std::int64_t DEFAULT_COMPANION_PORT = 8765;
// A request body above this is refused with 413 before any of it is read.
inline constexpr std::size_t MAX_REQUEST_BODY_BYTES = std::size_t{1} << 20;

// The server could not start: the address cannot be resolved or bound.
class CompanionError : public UserError {
 public:
  using UserError::UserError;
};

// STATIC_DIR: the folder mobile_app beside the product's own code (beside the installed
// program, or in the source tree of a build).
std::filesystem::path default_static_dir();

struct CompanionOptions {
  std::string host = DEFAULT_COMPANION_HOST;
  std::int64_t port = DEFAULT_COMPANION_PORT;  // 0 lets the system pick a free port
  std::string config_path = "bridge.config.json";
  std::filesystem::path static_dir = default_static_dir();
  // A connection that sends or takes nothing for this long is closed, so a slow or silent
  // client cannot hold its thread.
  std::chrono::seconds connection_timeout{15};
  // Simultaneous connections; far above what a phone, a browser and a few agents need.
  unsigned connection_limit = 4096;
  std::size_t max_body_bytes = MAX_REQUEST_BODY_BYTES;
  // Receives one line for each request that ended without a reply; standard error when unset.
  std::function<void(const std::string&)> report_error;
};

// A running server. Construction binds the address and starts serving on threads of its own;
// destruction stops it.
class CompanionServer {
 public:
  // Throws CompanionError, with the system's reason, when the address cannot be bound.
  explicit CompanionServer(CompanionOptions options);
  ~CompanionServer();
  CompanionServer(const CompanionServer&) = delete;
  CompanionServer& operator=(const CompanionServer&) = delete;

  // The port actually listened on.
  std::uint16_t port() const;
  // Closes the listening socket at once, then ends idle connections and lets requests that
  // are running finish. Safe from any thread, and more than once.
  void stop();
  // Blocks until stop() has been called.
  void wait() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Prints the start line and serves until stop is requested, then stops the server. Throws
// CompanionError, before the start line, when the address cannot be bound.
void serve(const CompanionOptions& options, std::ostream& out, const StopToken& stop);
// The companion command: serves until Ctrl+C or SIGTERM. Returns the exit status.
int serve(const CompanionOptions& options, std::ostream& out);

}  // namespace kestrune
