/*
 * Runs the companion HTTP server on libmicrohttpd, with one thread per connection. The constructor
 * binds the listening socket itself, learns the actual port and hands the socket to the daemon,
 * whose callbacks all share one State. A per-request RequestState is created when the request line
 * arrives and fills with headers and body across repeated access calls. Once the body is complete
 * it goes to the CompanionHandler, and it is freed when the request ends. Replies become daemon
 * responses, with files streamed from a descriptor; stop() releases wait(), and serve() runs a
 * server until a stop token fires.
 */
#include "companion_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <ostream>
#include <utility>

#include "companion/handler.hpp"
#include "companion/http.hpp"
#include "stop_signal.hpp"
#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

// The pending-connection queue length passed to listen(); the kernel may cap it lower.
constexpr int kListenBacklog = 511;

// A socket descriptor with one owner.
class SocketFd {
 public:
  SocketFd() = default;
  explicit SocketFd(int fd) : fd_(fd) {}
  ~SocketFd() { reset(); }
  // Moving leaves -1 behind, so only one owner ever closes the descriptor.
  SocketFd(SocketFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SocketFd& operator=(SocketFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives up ownership without closing, for when another owner (the daemon) takes the descriptor.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

std::string system_reason(int error) { return std::strerror(error); }

// The listening socket, bound and listening, with address reuse on so a restart can bind
// again at once (a second server on the same port is still refused).
SocketFd listen_on(const std::string& host, std::int64_t port, bool& ipv6) {
  const std::string where = host + ":" + std::to_string(port);
  // Checked first, so an out-of-range number gets a clear message rather than a resolver error.
  if (port < 0 || port > 65535)
    throw CompanionError("cannot listen on " + where + ": the port must be 0-65535");
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  // An empty host with AI_PASSIVE asks for the wildcard address. AI_NUMERICSERV takes the port as
  // a number, with no service lookup.
  if (const int rc =
          ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
      rc != 0)
    throw CompanionError("cannot listen on " + where + ": " + ::gai_strerror(rc));
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> owner(found, ::freeaddrinfo);
  // Only the first resolved address is tried.
  SocketFd socket(::socket(found->ai_family, found->ai_socktype, found->ai_protocol));
  if (socket.get() < 0)
    throw CompanionError("cannot listen on " + where + ": " + system_reason(errno));
  ::fcntl(socket.get(), F_SETFD, FD_CLOEXEC);
  const int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Port 0 lets the kernel choose; bound_port reads the chosen port afterwards.
  if (::bind(socket.get(), found->ai_addr, found->ai_addrlen) != 0 ||
      ::listen(socket.get(), kListenBacklog) != 0)
    throw CompanionError("cannot listen on " + where + ": " + system_reason(errno));
  // Tells the caller to start the daemon in IPv6 mode so it can accept on this socket.
  ipv6 = found->ai_family == AF_INET6;
  return socket;
}

std::uint16_t bound_port(int fd) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  // Gives 0 when the address cannot be read.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

std::string peer_address(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
  if (!info || !info->client_addr) return "";
  std::array<char, NI_MAXHOST> host{};
  // getnameinfo needs the length of the concrete address type, which is chosen here by family.
  const socklen_t length =
      info->client_addr->sa_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  // NI_NUMERICHOST gives the address text without a DNS lookup; any failure gives "".
  if (::getnameinfo(info->client_addr, length, host.data(), host.size(), nullptr, 0,
                    NI_NUMERICHOST) != 0)
    return "";
  return host.data();
}

// One request's data across the listener's calls, from the request line to completion.
struct RequestState {
  HttpRequest request;
  bool started = false;
  std::size_t received = 0;  // body bytes seen, kept or not
};

// Header callback: cls is the request being filled. Null names or values are stored as empty
// strings, and MHD_YES keeps the iteration going.
MHD_Result collect_header(void* cls, MHD_ValueKind, const char* key, const char* value) {
  static_cast<HttpRequest*>(cls)->headers.emplace_back(key ? key : "", value ? value : "");
  return MHD_YES;
}

}  // namespace

struct CompanionServer::State {
  CompanionOptions options;
  // Handed to the handler for its access to the configuration document.
  std::mutex document_lock;
  // Declared after options so its constructor reads the options already moved in; reordering the
  // members would hand it moved-from paths.
  CompanionHandler handler;
  std::uint16_t port = 0;
  MHD_Daemon* daemon = nullptr;
  // Guards stopped and the daemon pointer during stop(). It is mutable so the const wait() can
  // lock it.
  mutable std::mutex mutex;
  mutable std::condition_variable stopped_changed;
  bool stopped = false;

  explicit State(CompanionOptions opts)
      : options(std::move(opts)), handler(options.config_path, options.static_dir, document_lock) {}

  // A caller-given error sink replaces stderr.
  void report(const std::string& line) const {
    if (options.report_error) {
      options.report_error(line);
      return;
    }
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
  }

  static MHD_Result queue(MHD_Connection* connection, HttpReply reply) {
    MHD_Response* response = nullptr;
    if (reply.file) {
      // The file is opened only now, so the descriptor lives exactly as long as the response. If
      // the file has vanished or cannot be opened since it was resolved, the 404 page replaces it.
      const int fd = ::open(reply.file->c_str(), O_RDONLY | O_CLOEXEC);
      struct stat info {};
      if (fd >= 0 && ::fstat(fd, &info) == 0) {
        // The response takes over fd and closes it when the response is destroyed.
        response = MHD_create_response_from_fd64(static_cast<std::uint64_t>(info.st_size), fd);
      } else {
        if (fd >= 0) ::close(fd);
        reply = error_page(404, "File not found");
      }
    }
    if (!response)
      response = MHD_create_response_from_buffer(reply.body.size(), reply.body.data(),
                                                 MHD_RESPMEM_MUST_COPY);
    if (!response) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, reply.content_type.c_str());
    // One request per connection, answered the HTTP/1.0 way, then closed.
    MHD_set_response_options(response,
                             static_cast<MHD_ResponseFlags>(MHD_RF_HTTP_VERSION_1_0_ONLY |
                                                            MHD_RF_HTTP_VERSION_1_0_RESPONSE),
                             MHD_RO_END);
    // The queued response holds its own reference, so destroying ours here does not cancel the
    // send.
    const MHD_Result queued = MHD_queue_response(connection, reply.status, response);
    MHD_destroy_response(response);
    return queued;
  }

  // URI log callback: the daemon calls it first for each request and keeps the returned pointer as
  // request_cls for the later calls. Ownership passes to on_completed.
  static void* on_request_line(void*, const char* uri, MHD_Connection* connection) {
    auto state = std::make_unique<RequestState>();
    state->request.target = uri ? uri : "";
    state->request.peer_address = peer_address(connection);
    return state.release();
  }

  static void on_completed(void*, MHD_Connection*, void** request_cls, MHD_RequestTerminationCode) {
    // Takes back and frees the request state however the request ended.
    std::unique_ptr<RequestState> owned(static_cast<RequestState*>(*request_cls));
    *request_cls = nullptr;
  }

  MHD_Result on_headers(MHD_Connection* connection, RequestState& state, const char* method) {
    state.started = true;
    state.request.method = method ? method : "";
    // Runs on the first access call, when the daemon has the headers.
    MHD_get_connection_values(connection, MHD_HEADER_KIND, collect_header, &state.request);
    // The handler may answer from the headers alone, before any body is read.
    if (std::optional<HttpReply> early = handler.reply_before_body(state.request))
      return queue(connection, *std::move(early));
    const std::optional<std::string> length = state.request.header("Content-Length");
    // A missing Content-Length counts as 0; an unparsable one gives nothing and skips both checks
    // below.
    const std::optional<std::int64_t> declared =
        length ? parse_decimal(*length) : std::optional<std::int64_t>(0);
    // Answering now, before reading the body, is the only way to send 413; once the body is
    // arriving the connection can only be closed.
    if (declared && *declared > static_cast<std::int64_t>(options.max_body_bytes))
      return queue(connection, too_large());
    // The body is kept only for a POST with a positive declared length, and its space is reserved
    // up front. For other requests body stays unset, and arriving bytes are only counted.
    if (declared && *declared > 0 && state.request.method == "POST") {
      state.request.body = std::string();
      state.request.body->reserve(static_cast<std::size_t>(*declared));
    }
    return MHD_YES;
  }

  static HttpReply too_large() {
    return reply_for(ApiError{413, "payload_too_large", "the request body is over 1 MiB"});
  }

  MHD_Result on_body(RequestState& state, const char* data, std::size_t size) {
    state.received += size;
    // Without a declared length (chunked) the size is only known as it arrives, and once a
    // body is being received the library can no longer send a reply: the connection is closed.
    if (state.received > options.max_body_bytes) return MHD_NO;
    if (state.request.body) state.request.body->append(data, size);
    return MHD_YES;
  }

  MHD_Result on_complete(MHD_Connection* connection, RequestState& state) {
    // Only the path, without the query, goes into error reports.
    const std::string path = split_target(state.request.target).path;
    try {
      return queue(connection, handler.handle(state.request));
    } catch (const std::exception& error) {
      report("Companion request " + state.request.method + " " + path +
             " ended without a reply: " + error.what());
    } catch (...) {
      report("Companion request " + state.request.method + " " + path +
             " ended without a reply: unknown error");
    }
    return MHD_NO;  // closes the connection without a reply
  }

  static MHD_Result on_access(void* cls, MHD_Connection* connection, const char*,
                              const char* method, const char*, const char* upload_data,
                              std::size_t* upload_data_size, void** request_cls) {
    auto* self = static_cast<State*>(cls);
    auto* state = static_cast<RequestState*>(*request_cls);
    // No state means the request-line callback did not run, so the connection is dropped.
    if (!state) return MHD_NO;
    try {
      // The first call for a request carries the headers, calls with data carry body pieces, and
      // the final call has no data and completes the request.
      if (!state->started) return self->on_headers(connection, *state, method);
      if (*upload_data_size > 0) {
        // Setting the size to 0 tells the daemon the piece was consumed.
        const std::size_t size = std::exchange(*upload_data_size, 0);
        return self->on_body(*state, upload_data, size);
      }
    } catch (const std::exception& error) {
      self->report(std::string("Companion request failed: ") + error.what());
      return MHD_NO;
    }
    return self->on_complete(connection, *state);
  }
};

// Each connection has a thread of its own. The C library keeps the stacks of ended threads for
// reuse up to a fixed total, so with the default 8 MiB only a handful are kept and most
// connections pay for mapping and unmapping a stack. A request needs far less (the deepest path,
// a chat request through libcurl, stays well under it, sanitizers included).
constexpr std::size_t kConnectionStackSize = std::size_t{1} << 20;

fs::path default_static_dir() { return product_resource_path("mobile_app"); }

CompanionServer::CompanionServer(CompanionOptions options)
    : state_(std::make_unique<State>(std::move(options))) {
  bool ipv6 = false;
  // Binding here rather than in the daemon gives a clear error message and the real port when port
  // 0 was asked for.
  SocketFd listener = listen_on(state_->options.host, state_->options.port, ipv6);
  state_->port = bound_port(listener.get());
  // Thread-per-connection requires the internal polling thread. The inter-thread channel lets
  // stop() quiesce the daemon while that thread runs.
  unsigned flags =
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL | MHD_USE_ITC;
  if (ipv6) flags |= MHD_USE_IPv6;
  // The same State is the context of every callback, so it must live as long as the daemon; state_
  // is freed only after the destructor's stop().
  state_->daemon =
      MHD_start_daemon(flags, 0, nullptr, nullptr, &State::on_access, state_.get(),
                       MHD_OPTION_LISTEN_SOCKET, listener.get(), MHD_OPTION_URI_LOG_CALLBACK,
                       &State::on_request_line, state_.get(), MHD_OPTION_NOTIFY_COMPLETED,
                       &State::on_completed, state_.get(), MHD_OPTION_CONNECTION_TIMEOUT,
                       static_cast<unsigned>(state_->options.connection_timeout.count()),
                       MHD_OPTION_CONNECTION_LIMIT, state_->options.connection_limit,
                       MHD_OPTION_THREAD_STACK_SIZE, kConnectionStackSize, MHD_OPTION_END);
  if (!state_->daemon)
    throw CompanionError("cannot start the companion server on " + state_->options.host + ":" +
                         std::to_string(state_->port));
  // On any throw above, listener still owns the socket and closes it.
  listener.release();  // the daemon owns the socket now
}

CompanionServer::~CompanionServer() { stop(); }

// The bound port, which differs from the option when the option was 0.
std::uint16_t CompanionServer::port() const { return state_->port; }

void CompanionServer::stop() {
  std::unique_lock lock(state_->mutex);
  // A second stop, including the destructor's after an explicit one, does nothing.
  if (state_->stopped) return;
  // The port is given back first; ending the connections may then take a moment.
  const MHD_socket quiesced = MHD_quiesce_daemon(state_->daemon);
  // Quiescing hands the listening socket back to the caller, so it is closed here.
  if (quiesced != MHD_INVALID_SOCKET) ::close(quiesced);
  // Waits for the connection threads to end.
  MHD_stop_daemon(state_->daemon);
  state_->daemon = nullptr;
  state_->stopped = true;
  // Wakes every wait() caller.
  state_->stopped_changed.notify_all();
}

void CompanionServer::wait() const {
  std::unique_lock lock(state_->mutex);
  // The predicate form covers spurious wakeups and a stop that happened before the wait began.
  state_->stopped_changed.wait(lock, [this] { return state_->stopped; });
}

void serve(const CompanionOptions& options, std::ostream& out, const StopToken& stop) {
  CompanionServer server(options);
  // Prints server.port() rather than options.port, so a requested port 0 shows the real port.
  out << "Companion server listening on http://" << options.host << ":" << server.port()
      << std::endl;
  // Long waits keep the thread idle; the loop ends only when the token reports a stop.
  while (!stop.wait_for(std::chrono::hours(1))) {
  }
  // The server is stopped explicitly before it leaves scope, so the destructor's stop then does
  // nothing.
  server.stop();
}

int serve(const CompanionOptions& options, std::ostream& out) {
  const StopSignal stop;
  // Errors from starting the server propagate as exceptions; 0 is returned only after a stop.
  serve(options, out, stop);
  return 0;
}

}  // namespace kestrune
