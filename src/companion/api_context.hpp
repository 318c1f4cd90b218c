#pragma once

#include <mutex>
#include <string>

#include "chatbot.hpp"
#include "companion/http.hpp"
#include "json_io.hpp"
#include "models.hpp"
#include "store.hpp"

// What one API request works with. The listener builds it afresh for every request after the
// authorization check and drops it at the end: nothing is cached between requests.
namespace kestrune {

struct ApiContext {
  const HttpRequest& request;
  QueryParams query;
  Json body;                  // the parsed POST body; an empty object for GET
  std::string config_path;    // the configuration path the server was given
  BridgeConfig config;        // loaded for this request
  Json document;              // the raw configuration document, loaded for this request
  EventStore store;           // schema ensured
  ChatSessionStore chats;     // file ensured
  std::mutex& document_lock;  // held by the two endpoints that write the document
  bool is_local = false;      // the peer is this machine
  bool authorized = false;    // the request passed the authorization rule

  // The Host header, trimmed; "" without one.
  std::string host_header() const;
  // A member of the body, null when absent. A body that is not an object fails the request.
  const Json& body_member(const char* key) const;
};

}  // namespace kestrune
