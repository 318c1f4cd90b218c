#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion_server.hpp"
#include "json_io.hpp"
#include "models.hpp"
#include "store.hpp"
#include "support/http_client.hpp"
#include "support/test_support.hpp"

namespace kestrune::testing {

// A companion server started in-process on a free loopback port, over a configuration
// document (mock source, no token, no AI key), an event store and a web folder of its own in
// a temporary folder. HOME points into that folder while it runs.
class CompanionFixture {
 public:
  // edit changes the starter document before the server starts; options_edit the options.
  explicit CompanionFixture(const std::function<void(Json&)>& edit = {},
                            const std::function<void(CompanionOptions&)>& options_edit = {});
  ~CompanionFixture();
  CompanionFixture(const CompanionFixture&) = delete;
  CompanionFixture& operator=(const CompanionFixture&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path config_path() const { return dir_ / "bridge.config.json"; }
  std::filesystem::path static_dir() const { return dir_ / "mobile_app"; }
  std::filesystem::path home() const { return dir_ / "home"; }

  // Rewrites the document on disk; the next request sees it.
  void edit_config(const std::function<void(Json&)>& edit) const;
  Json stored_config() const;
  EventStore store() const;
  void insert(const std::vector<MessageEvent>& events) const;

  CompanionServer& server() { return *server_; }
  std::uint16_t port() const { return server_->port(); }
  HttpClient client(const std::string& source = "127.0.0.1") const {
    return HttpClient(port(), source);
  }
  // The lines the server reported for requests that ended without a reply.
  std::vector<std::string> reports() const;

 private:
  TempDir dir_;
  ScopedEnv home_env_;
  ScopedEnv xdg_env_;
  mutable std::mutex reports_mutex_;
  std::vector<std::string> reports_;
  std::unique_ptr<CompanionServer> server_;
};

// A message sent `minutes_ago` minutes before now, with the given texts.
MessageEvent recent_event(const std::string& session, const std::string& sender,
                          const std::string& content, int minutes_ago = 1);

}  // namespace kestrune::testing
