/*
 * Routes each companion request by method and path. GET and POST paths are normalised by
 * _normalize_api_path. Those under /api/ load the configuration afresh, pass the authorization
 * gate, open the event store and the chat-session file, and hand an ApiContext to one endpoint
 * from the route tables; reply_for turns that endpoint's record into JSON. Other GET paths and
 * every HEAD request are served from static_dir_, and reply_before_body lets a POST outside /api/
 * be refused before its body is read.
 */
#include "companion/handler.hpp"

#include <utility>

#include "companion/api.hpp"
#include "companion/authorization.hpp"
#include "companion/static_files.hpp"
#include "config.hpp"
#include "text.hpp"

namespace kestrune {
namespace {

// Kept in the same folder as the event database, see open_chats.
constexpr std::string_view kChatSessionFile = "chat_sessions.json";
constexpr std::string_view kAuthStatusPath = "/api/auth/status";
constexpr std::string_view kLoginPath = "/api/auth/login";

// Matched exactly, after trailing slashes are dropped; each alias maps to a path present in
// kGetRoutes.
constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
    {"/api/agent", "/api/agent/context"},
    {"/api/agent/help/index", "/api/agent/help"},
    {"/api/agent/context/index", "/api/agent/context"},
};

using Endpoint = HttpReply (*)(const ApiContext&);
struct Route {
  std::string_view path;
  Endpoint endpoint;
};

// Each lambda turns its endpoint's record, or record-or-error variant, into a JSON reply through
// reply_for. Only kAuthStatusPath is answered without authorization, see _handle_api.
const Route kGetRoutes[] = {
    {kAuthStatusPath, [](const ApiContext& c) { return reply_for(auth_status_endpoint(c)); }},
    {"/api/state", [](const ApiContext& c) { return reply_for(state_endpoint(c)); }},
    {"/api/config", [](const ApiContext& c) { return reply_for(config_endpoint(c)); }},
    {"/api/agent/help", [](const ApiContext& c) { return reply_for(agent_help_endpoint(c)); }},
    {"/api/events", [](const ApiContext& c) { return reply_for(events_endpoint(c)); }},
    {"/api/sessions", [](const ApiContext& c) { return reply_for(sessions_endpoint(c)); }},
    {"/api/ask", [](const ApiContext& c) { return reply_for(ask_endpoint(c)); }},
    {"/api/agent/context",
     [](const ApiContext& c) { return reply_for(agent_context_endpoint(c)); }},
    {"/api/snapshots", [](const ApiContext& c) { return reply_for(snapshots_endpoint(c)); }},
    {"/api/chat/history", [](const ApiContext& c) { return reply_for(chat_history_endpoint(c)); }},
};

// The login is answered before the authorization gate, so it is not in this table.
const Route kPostRoutes[] = {
    {"/api/chat", [](const ApiContext& c) { return reply_for(chat_endpoint(c)); }},
    {"/api/chat/reset", [](const ApiContext& c) { return reply_for(chat_reset_endpoint(c)); }},
    {"/api/config/save", [](const ApiContext& c) { return reply_for(config_save_endpoint(c)); }},
    {"/api/compliance/accept",
     [](const ApiContext& c) { return reply_for(compliance_accept_endpoint(c)); }},
    {"/api/desktop/open-config-dir",
     [](const ApiContext& c) { return reply_for(open_config_dir_endpoint(c)); }},
};

// A linear scan; nullptr when no route has exactly this path, which the callers turn into a 404.
template <std::size_t N>
Endpoint find_route(const Route (&routes)[N], std::string_view path) {
  for (const Route& route : routes)
    if (route.path == path) return route.endpoint;
  return nullptr;
}

HttpReply unauthorized() { return reply_for(ApiError{401, "unauthorized", "auth required"}); }

// The loaded configuration of one request, before the stores are opened.
struct LoadedConfig {
  BridgeConfig config;
  Json document;
};

// The file is read twice, once parsed into BridgeConfig and once kept as the raw JSON document.
LoadedConfig load(const std::string& config_path) {
  BridgeConfig config = load_config(config_path);
  Json document = load_config_document(config_path);
  return {std::move(config), std::move(document)};
}

// Makes sure the schema exists before any endpoint queries the store.
EventStore open_store(const BridgeConfig& config) {
  EventStore store(config.db_path);
  store.ensure_schema();
  return store;
}

// The chat file sits beside the database, e.g. db_path "/data/events.db" gives
// "/data/chat_sessions.json".
ChatSessionStore open_chats(const EventStore& store) {
  ChatSessionStore chats(store.db_path().parent_path() / kChatSessionFile);
  chats.ensure();
  return chats;
}

}  // namespace

CompanionHandler::CompanionHandler(std::string config_path, std::filesystem::path static_dir,
                                   std::mutex& document_lock)
    : config_path_(std::move(config_path)),
      static_dir_(std::move(static_dir)),
      document_lock_(document_lock) {}

// E.g. "/api/agent/" loses its slash and then maps to "/api/agent/context"; "/" stays; a path made
// only of slashes, like "//", becomes empty and is then no API path.
std::string CompanionHandler::_normalize_api_path(std::string_view path) {
  std::string normalized(path);
  if (normalized != "/" && normalized.ends_with('/'))
    normalized.erase(normalized.find_last_not_of('/') + 1);
  for (const auto& [alias, endpoint] : kAliases)
    if (normalized == alias) return std::string(endpoint);
  return normalized;
}

bool CompanionHandler::is_api_path(std::string_view normalized_path) {
  return normalized_path.starts_with("/api/");
}

// Only POST is judged here: a POST whose normalised path lies outside /api/ gets the 404 page,
// everything else nullopt.
std::optional<HttpReply> CompanionHandler::reply_before_body(const HttpRequest& head) const {
  if (head.method != "POST") return std::nullopt;
  if (is_api_path(_normalize_api_path(split_target(head.target).path))) return std::nullopt;
  return error_page(404, "Unknown endpoint");
}

HttpReply CompanionHandler::handle(const HttpRequest& request) const {
  if (request.method == "GET") return do_get(request);
  if (request.method == "POST") return do_post(request);
  // HEAD goes to the static files with the raw path, even under /api/, and without the "/" to
  // index.html mapping of GET.
  if (request.method == "HEAD")
    return static_file_reply(static_dir_, split_target(request.target).path);
  return error_page(501, "Unsupported method ('" + request.method + "')");
}

HttpReply CompanionHandler::do_get(const HttpRequest& request) const {
  const RequestTarget target = split_target(request.target);
  const std::string path = _normalize_api_path(target.path);
  if (is_api_path(path)) return _handle_api(request, path);
  // Static files use the path as received, not the normalised one, so aliases apply only to the
  // API.
  return static_file_reply(static_dir_, target.path == "/" ? "/index.html" : target.path);
}

HttpReply CompanionHandler::_handle_api(const HttpRequest& request, const std::string& path) const {
  // The configuration is loaded before the gate because it holds the remote-access token.
  LoadedConfig loaded = load(config_path_);
  const bool authorized = _is_authorized(loaded.config, request);
  // The status endpoint passes the gate unauthorized and learns the result from
  // context.authorized; the stores are opened only after this check.
  if (path != kAuthStatusPath && !authorized) return unauthorized();
  EventStore store = open_store(loaded.config);
  ChatSessionStore chats = open_chats(store);
  const ApiContext context{.request = request,
                           .query = QueryParams(split_target(request.target).query),
                           .body = Json::object(),
                           .config_path = config_path_,
                           .config = std::move(loaded.config),
                           .document = std::move(loaded.document),
                           .store = std::move(store),
                           .chats = std::move(chats),
                           .document_lock = document_lock_,
                           .is_local = _is_local_request(request),
                           .authorized = authorized};
  if (const Endpoint endpoint = find_route(kGetRoutes, path)) return endpoint(context);
  return error_page(404, "Unknown API endpoint");
}

HttpReply CompanionHandler::do_post(const HttpRequest& request) const {
  if (std::optional<HttpReply> early = reply_before_body(request)) return *std::move(early);
  const std::string path = _normalize_api_path(split_target(request.target).path);
  // Unlike GET, the stores and the body are prepared before the authorization check, as the login
  // endpoint below receives the full context.
  LoadedConfig loaded = load(config_path_);
  EventStore store = open_store(loaded.config);
  ChatSessionStore chats = open_chats(store);

  // A missing or empty body is read as an empty object.
  const std::string raw_body = request.body && !request.body->empty() ? *request.body : "{}";
  // Invalid UTF-8 throws, so the listener sends no reply; invalid JSON below gets a 400 instead.
  if (!text::is_valid_utf8(raw_body)) throw RequestFailure("the request body is not UTF-8");
  // Parsing without exceptions yields a discarded value on a syntax error.
  Json body = Json::parse(raw_body, nullptr, false);
  if (body.is_discarded()) return reply_for(ApiError{400, "invalid_json"});

  const bool authorized = _is_authorized(loaded.config, request);
  const ApiContext context{.request = request,
                           .query = QueryParams(split_target(request.target).query),
                           .body = std::move(body),
                           .config_path = config_path_,
                           .config = std::move(loaded.config),
                           .document = std::move(loaded.document),
                           .store = std::move(store),
                           .chats = std::move(chats),
                           .document_lock = document_lock_,
                           .is_local = _is_local_request(request),
                           .authorized = authorized};
  // The login is answered whatever the authorization result; every other POST route needs it.
  if (path == kLoginPath) return reply_for(login_endpoint(context));
  if (!authorized) return unauthorized();
  if (const Endpoint endpoint = find_route(kPostRoutes, path)) return endpoint(context);
  return error_page(404, "Unknown API endpoint");
}

}  // namespace kestrune
