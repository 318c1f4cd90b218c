#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "companion/http.hpp"

// One companion request from start to reply: API path normalisation, routing of GET and POST,
// the authorization gate, the per-request configuration and stores, and the static files.
namespace kestrune {

class CompanionHandler {
 public:
  // document_lock is the server's one lock for writing the configuration document.
  CompanionHandler(std::string config_path, std::filesystem::path static_dir,
                   std::mutex& document_lock);

  // The reply that is due before the body is read: 404 for a POST outside the API.
  std::optional<HttpReply> reply_before_body(const HttpRequest& head) const;
  // The reply to a whole request. Throws for a request that gets no reply (a configuration
  // that cannot be read, a store error, a bad whole number, a body that is not UTF-8).
  HttpReply handle(const HttpRequest& request) const;

  // Trailing slashes dropped (but "/" stays), then the alias table.
  static std::string _normalize_api_path(std::string_view path);
  // A normalised path below "/api/".
  static bool is_api_path(std::string_view normalized_path);

 private:
  HttpReply do_get(const HttpRequest& request) const;
  HttpReply do_post(const HttpRequest& request) const;
  HttpReply _handle_api(const HttpRequest& request, const std::string& path) const;

  std::string config_path_;
  std::filesystem::path static_dir_;
  std::mutex& document_lock_;
};

}  // namespace kestrune
