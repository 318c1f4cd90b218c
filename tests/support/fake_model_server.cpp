/*
 * Serves one canned reply from a libmicrohttpd daemon on loopback, with one thread per connection.
 * handle runs several times per request. The first call marks the request, the middle calls gather
 * its body into bodies_, and the last call records a RecordedRequest, waits delay_ if one is set,
 * and answers with status_ and body_ as JSON. mutex_ guards bodies_ and requests_, which the
 * connection threads and requests() share.
 */
#include "support/fake_model_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <stdexcept>
#include <thread>

namespace kestrune::testing {
namespace {

std::optional<std::string> header(MHD_Connection* connection, const char* name) {
  const char* value = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

FakeModelServer::FakeModelServer(unsigned status, std::string body, std::chrono::milliseconds delay)
    : status_(status), body_(std::move(body)), delay_(delay) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port 0 lets the system pick a free port, which is read back once the daemon is bound.
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  daemon_ = MHD_start_daemon(MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION, 0,
                             nullptr, nullptr, &FakeModelServer::handle, this, MHD_OPTION_SOCK_ADDR,
                             &address, MHD_OPTION_END);
  if (!daemon_) throw std::runtime_error("cannot start the fake model server");
  port_ = MHD_get_daemon_info(daemon_, MHD_DAEMON_INFO_BIND_PORT)->port;
}

FakeModelServer::~FakeModelServer() { stop(); }

void FakeModelServer::stop() {
  if (daemon_) MHD_stop_daemon(daemon_);
  // Nulling the handle makes a second stop(), such as the one from the destructor, do nothing.
  daemon_ = nullptr;
}

std::string FakeModelServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard guard(mutex_);
  return requests_;
}

MHD_Result FakeModelServer::handle(void* self_ptr, MHD_Connection* connection, const char* url,
                                   const char* method, const char*, const char* upload_data,
                                   size_t* upload_data_size, void** request_state) {
  auto* self = static_cast<FakeModelServer*>(self_ptr);
  // The first call for a request comes with null state and no body yet. Storing any non-null value
  // marks the later calls as the same request.
  if (*request_state == nullptr) {
    *request_state = self;
    std::lock_guard guard(self->mutex_);
    self->bodies_[connection].clear();
    return MHD_YES;
  }
  // Setting the size to zero tells the daemon this chunk was consumed, so it calls again with more
  // data or with the end.
  if (*upload_data_size > 0) {
    std::lock_guard guard(self->mutex_);
    self->bodies_[connection].append(upload_data, *upload_data_size);
    *upload_data_size = 0;
    return MHD_YES;
  }
  {
    std::lock_guard guard(self->mutex_);
    self->requests_.push_back({method, url, header(connection, "Authorization"),
                               header(connection, "Content-Type"), self->bodies_[connection]});
    self->bodies_.erase(connection);
  }
  // Sleeps outside the lock, so only this connection's thread waits.
  if (self->delay_.count() > 0) std::this_thread::sleep_for(self->delay_);
  // MUST_COPY makes the daemon copy the bytes, so the reply does not depend on body_ staying
  // unchanged.
  MHD_Response* response = MHD_create_response_from_buffer(
      self->body_.size(), const_cast<char*>(self->body_.data()), MHD_RESPMEM_MUST_COPY);
  MHD_add_response_header(response, "Content-Type", "application/json");
  const MHD_Result queued = MHD_queue_response(connection, self->status_, response);
  // Drops this side's reference. The queued reply stays alive until it is sent.
  MHD_destroy_response(response);
  return queued;
}

}  // namespace kestrune::testing
