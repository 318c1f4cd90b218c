#include "http_client.hpp"

#include <curl/curl.h>

#include <array>
#include <mutex>

namespace kestrune {
namespace {

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
      throw HttpError("the HTTP client could not be initialised");
  });
}

class CurlEasy {
 public:
  CurlEasy() : handle_(curl_easy_init()) {
    if (!handle_) throw HttpError("the HTTP client could not be initialised");
  }
  ~CurlEasy() { curl_easy_cleanup(handle_); }
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;
  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

class CurlHeaders {
 public:
  CurlHeaders() = default;
  ~CurlHeaders() { curl_slist_free_all(list_); }
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;
  void add(const std::string& header) {
    curl_slist* grown = curl_slist_append(list_, header.c_str());
    if (!grown) throw HttpError("out of memory while building the request");
    list_ = grown;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

template <typename T>
void set_option(CURL* curl, CURLoption option, T value) {
  if (curl_easy_setopt(curl, option, value) != CURLE_OK)
    throw HttpError("the HTTP client rejected an option");
}

// The options every request has; the caller adds its method and body.
void prepare(CURL* c, const std::string& url, std::chrono::milliseconds timeout,
             std::string& body_out, char* error_buffer) {
  set_option(c, CURLOPT_URL, url.c_str());
  // Only web endpoints: a file: or other URL in the settings must not be read or sent to.
  set_option(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // The launcher's probes and a local model server are on this machine: a proxy from the
  // environment must not carry them away.
  set_option(c, CURLOPT_NOPROXY, "127.0.0.1,::1,localhost");
  set_option(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Request threads must not be interrupted by the resolver's alarm signal.
  set_option(c, CURLOPT_NOSIGNAL, 1L);
  set_option(c, CURLOPT_WRITEFUNCTION, &collect_body);
  set_option(c, CURLOPT_WRITEDATA, &body_out);
  set_option(c, CURLOPT_ERRORBUFFER, error_buffer);
}

void perform(CURL* c, const char* error_buffer, HttpClientReply& reply) {
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(rc);
    throw HttpError(rc == CURLE_OPERATION_TIMEDOUT ? "timed out: " + detail : detail);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
}

}  // namespace

HttpClientReply http_post_json(const std::string& url, const std::string& body,
                               const std::vector<std::string>& headers,
                               std::chrono::milliseconds timeout) {
  if (url.empty()) throw HttpError("no endpoint URL is configured");
  init_curl_once();
  CurlEasy curl;
  CurlHeaders header_list;
  for (const auto& header : headers) header_list.add(header);
  HttpClientReply reply;
  std::array<char, CURL_ERROR_SIZE> error{};
  CURL* c = curl.get();
  prepare(c, url, timeout, reply.body, error.data());
  set_option(c, CURLOPT_POST, 1L);
  set_option(c, CURLOPT_POSTFIELDS, body.data());
  set_option(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  set_option(c, CURLOPT_HTTPHEADER, header_list.get());
  perform(c, error.data(), reply);
  return reply;
}

HttpClientReply http_get(const std::string& url, std::chrono::milliseconds timeout) {
  init_curl_once();
  CurlEasy curl;
  HttpClientReply reply;
  std::array<char, CURL_ERROR_SIZE> error{};
  CURL* c = curl.get();
  prepare(c, url, timeout, reply.body, error.data());
  perform(c, error.data(), reply);
  return reply;
}

}  // namespace kestrune
