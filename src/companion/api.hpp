#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "analysis.hpp"
#include "companion/agent_context.hpp"
#include "companion/api_context.hpp"
#include "companion/http.hpp"
#include "companion/local_ai_scan.hpp"
#include "companion/setup_state.hpp"
#include "json_io.hpp"
#include "store.hpp"

// The endpoints the web interface uses: dashboard state, settings, events, sessions, the local
// question box, the AI chat, the notice acceptance and opening the configuration folder.
// Each returns a record; the server turns it into the reply.
namespace kestrune {

// What GET /api/config shows instead of a stored secret, and what /api/config/save takes
// back as "keep the stored value".
inline constexpr std::string_view SECRET_PLACEHOLDER = "********";

struct AuthStatus {
  bool required = false;
  bool authorized = false;

  Json to_json() const;
};

struct LoginResult {
  bool ok = false;

  unsigned http_status() const { return ok ? 200 : 401; }
  Json to_json() const;
};

struct StateReply {
  BridgeConfig config;
  Json platform;
  AgentAccess agent_access;
  LocalAIScan local_ai_scan;
  SetupState setup;
  ComplianceState compliance;
  WorkSummary summary;
  std::string config_path;  // absolute, links resolved
  bool is_local_request = false;

  Json to_json() const;
};

struct ConfigReply {
  Json config;  // the stored document, secrets replaced by the placeholder
  Json platform;
  LocalAIScan local_ai_scan;

  Json to_json() const;
};

struct OkReply {
  Json to_json() const;  // {"ok": true}
};

// GET /api/events: rows of the detailed query, in the order the web interface reads them.
struct EventsReply {
  std::vector<DetailedEventRow> events;

  Json to_json() const;
};

struct SessionsReply {
  std::vector<SessionCount> sessions;

  Json to_json() const;
};

struct SnapshotsReply {
  std::vector<SnapshotSummary> snapshots;

  Json to_json() const;
};

struct ChatHistoryReply {
  std::string session_id;
  std::vector<ChatMessage> messages;

  Json to_json() const;
};

struct ChatReply {
  std::string session_id;
  ChatResult result;

  Json to_json() const;
};

struct ChatResetReply {
  std::string session_id;

  Json to_json() const;
};

struct ConsentReply {
  Json local_consent;  // the record as stored

  Json to_json() const;
};

struct OpenFolderReply {
  std::string path;

  Json to_json() const;
};

// The stored document as GET /api/config shows it: the default voice section added when it
// has none, and a non-empty API key or access token replaced by SECRET_PLACEHOLDER.
Json _config_for_display(const Json& document);
// The document to store from what the client sent: a placeholder secret takes the stored
// value back. An error when a secret holds control characters.
std::variant<Json, ApiError> _config_for_saving(const Json& sent, const Json& stored);

// Shows a folder in the system's file browser without waiting; failures are not reported.
void _open_in_os(const std::string& path);

AuthStatus auth_status_endpoint(const ApiContext& context);
LoginResult login_endpoint(const ApiContext& context);
StateReply state_endpoint(const ApiContext& context);
ConfigReply config_endpoint(const ApiContext& context);
std::variant<OkReply, ApiError> config_save_endpoint(const ApiContext& context);
EventsReply events_endpoint(const ApiContext& context);
SessionsReply sessions_endpoint(const ApiContext& context);
AnswerResult ask_endpoint(const ApiContext& context);
SnapshotsReply snapshots_endpoint(const ApiContext& context);
ChatHistoryReply chat_history_endpoint(const ApiContext& context);
ChatReply chat_endpoint(const ApiContext& context, ChatTimeouts timeouts = {});
ChatResetReply chat_reset_endpoint(const ApiContext& context);
ConsentReply compliance_accept_endpoint(const ApiContext& context);
std::variant<OpenFolderReply, ApiError> open_config_dir_endpoint(const ApiContext& context);

// The configuration path the server was given, "~" expanded, absolute, links resolved.
std::string _desktop_config_path(const std::string& config_path);

}  // namespace kestrune
