/*
 * Declares the fake model server and the record it keeps of each request. requests() returns a
 * copy of the records in the order each request finished arriving.
 */
#pragma once

#include <microhttpd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::testing {

// authorization and content_type are empty when the request had no such header, and body is the
// whole upload joined together.
struct RecordedRequest {
  std::string method;
  std::string url;
  std::optional<std::string> authorization;
  std::optional<std::string> content_type;
  std::string body;
};

// A model service on 127.0.0.1 with an ephemeral port that answers every request with one
// canned reply and records what it was sent.
class FakeModelServer {
 public:
  FakeModelServer(unsigned status, std::string body,
                  std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  void stop();
  std::string url(const std::string& path) const;
  std::vector<RecordedRequest> requests() const;

 private:
  // Static because the daemon takes a plain function pointer; self_ptr carries the server.
  static MHD_Result handle(void* self_ptr, MHD_Connection* connection, const char* url,
                           const char* method, const char*, const char* upload_data,
                           size_t* upload_data_size, void** request_state);

  unsigned status_;
  std::string body_;
  std::chrono::milliseconds delay_;
  MHD_Daemon* daemon_ = nullptr;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  // The body gathered so far for each connection whose request is still arriving.
  std::map<MHD_Connection*, std::string> bodies_;
  std::vector<RecordedRequest> requests_;
};

}  // namespace kestrune::testing
