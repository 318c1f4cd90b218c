/*
 * HTTP handlers of the companion API. Each *_endpoint reads an ApiContext (config, event store,
 * chat store, query and body, local flag) and returns either a reply struct or an ApiError with a
 * status and a code; the reply's to_json gives the response body. The config document on disk is
 * read for writing and saved only under context.document_lock. Its two secret members are masked
 * on the way out and restored on the way back in. State and config replies add platform
 * capabilities, agent access URLs and scan results computed at request time.
 */
#include "companion/api.hpp"

#include <mutex>
#include <system_error>

#include "chatbot.hpp"
#include "companion/authorization.hpp"
#include "config.hpp"
#include "files.hpp"
#include "platform.hpp"
#include "text.hpp"
#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

constexpr const char* kBuiltInChatNotes =
    "内置对话窗口默认先走当前 AI 模型；如果当前机器没有可用 key "
    "或接口失败，会自动退回本地摘要回答。";

// The document members that hold secrets: never shown, kept when the placeholder comes back.
struct SecretMember {
  const char* section;
  const char* key;
};
// Each pair names a member inside a section object. Both the display masking and the save restore
// walk this same list, so a new secret must be added here to get both.
constexpr SecretMember kSecretMembers[] = {{"ai", "api_key"}, {"remote_access", "auth_token"}};

// Returns null unless the document and the section are objects and the key exists. The pointer
// aims into the document and stays valid only until that document changes.
Json* secret_slot(Json& document, const SecretMember& member) {
  if (!document.is_object()) return nullptr;
  const auto section = document.find(member.section);
  if (section == document.end() || !section->is_object()) return nullptr;
  const auto value = section->find(member.key);
  return value == section->end() ? nullptr : &*value;
}

// Checks decoded code points, not bytes. "ā" is the bytes C4 81, and a byte test would take 0x81
// for a C1 control; decoded, it is U+0101 and passes. Tab and newline are below 0x20 and are
// rejected.
bool has_control_character(const std::string& value) {
  for (char32_t c : text::to_utf32(value))
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F)) return true;
  return false;
}

// A body member as text: strings as they are, absent or null as "", other values in JSON form.
std::string body_text(const ApiContext& context, const char* key) {
  const Json& value = context.body_member(key);
  if (value.is_null()) return "";
  if (value.is_string()) return value.get<std::string>();
  // A number in the body arrives as its JSON text, so a token sent as 1234 is compared as "1234".
  return to_compact_json(value);
}

// Same fields as AgentEvent::to_json, with content as the display text and raw_content as the
// stored text.
Json event_object(const DetailedEventRow& row) {
  Json out = Json::object();
  out["id"] = row.id;
  out["session_name"] = row.session_name;
  out["session_kind"] = row.session_kind;
  out["sender_name"] = row.sender_name;
  out["sent_at"] = row.sent_at;
  out["content"] = row.display_content;
  out["source"] = row.source;
  out["raw_content"] = row.content;
  out["content_type"] = row.content_type;
  out["media_path"] = row.media_path;
  out["transcript"] = row.transcript;
  out["transcript_path"] = row.transcript_path;
  out["transcript_status"] = row.transcript_status;
  out["transcript_error"] = row.transcript_error;
  return out;
}

Json allowlist_entry(const AllowlistEntry& entry) {
  Json out = Json::object();
  out["name"] = entry.name;
  out["kind"] = entry.kind;
  out["enabled"] = entry.enabled;
  out["notify_enabled"] = entry.notify_enabled;
  out["trigger_receive"] = entry.trigger_receive;
  out["trigger_send"] = entry.trigger_send;
  out["trigger_at_me"] = entry.trigger_at_me;
  out["aliases"] = entry.aliases;
  return out;
}

// Secrets stay out of this object. The API key appears only as has_api_key, resolved through
// resolve_api_key, and the remote token only as remote_access_protected.
Json state_config(const BridgeConfig& config) {
  const AIProviderConfig& ai = config.ai_provider;
  Json provider = Json::object();
  provider["provider"] = ai.provider;
  provider["enabled"] = ai.enabled;
  provider["model"] = ai.model;
  provider["base_url"] = ai.base_url;
  provider["api_key_env_name"] = ai.api_key_env_name;
  provider["has_api_key"] = !resolve_api_key(ai).empty();
  Json voice = Json::object();
  voice["enabled"] = config.voice.enabled;
  voice["auto_transcribe"] = config.voice.auto_transcribe;
  voice["locale"] = config.voice.locale;
  voice["storage_dir"] = config.voice.storage_dir;
  voice["inbox_dir"] = config.voice.inbox_dir;

  Json out = Json::object();
  out["watch_source"] = config.source;
  out["notification_keywords"] = config.notification_keywords;
  out["notification_exclude_keywords"] = config.notification_exclude_keywords;
  out["outgoing_reconcile_enabled"] = config.outgoing_reconcile_enabled;
  out["outgoing_reconcile_seconds"] = config.outgoing_reconcile_seconds;
  out["db_path"] = config.db_path;
  out["app_name"] = config.app_name;
  out["data_root"] = config.data_root;
  out["remote_access_protected"] = !config.remote_access_token.empty();
  out["ai_provider"] = std::move(provider);
  out["voice"] = std::move(voice);
  return out;
}

Json built_in_chat(const AIProviderConfig& ai) {
  Json out = Json::object();
  out["provider"] = ai.provider;
  out["model"] = ai.model;
  out["enabled"] = ai.enabled;
  out["fallback_mode"] = "local_summary";
  out["has_api_key"] = !resolve_api_key(ai).empty();
  out["notes"] = kBuiltInChatNotes;
  return out;
}

std::string config_dir_of(const std::string& config_path) {
  return fs::path(_desktop_config_path(config_path)).parent_path().string();
}

}  // namespace

Json AuthStatus::to_json() const {
  Json out = Json::object();
  out["required"] = required;
  out["authorized"] = authorized;
  return out;
}

Json LoginResult::to_json() const { return Json::object({{"ok", ok}}); }

// allowlist_contacts lists only enabled entries of kind "contact", while allowlist carries every
// entry with its flags. wechat_detection is copied from the platform object when it is present as
// an object, and is otherwise sent as {}.
Json StateReply::to_json() const {
  const auto detection = platform.find("wechat_detection");
  Json contacts = Json::array();
  Json allowlist = Json::array();
  for (const AllowlistEntry& entry : config.allowlist) {
    if (entry.kind == "contact" && entry.enabled) contacts.push_back(entry.name);
    allowlist.push_back(allowlist_entry(entry));
  }
  Json desktop = Json::object();
  desktop["config_path"] = config_path;
  desktop["config_dir"] = fs::path(config_path).parent_path().string();
  desktop["is_local_request"] = is_local_request;

  Json out = Json::object();
  out["config"] = state_config(config);
  out["platform"] = platform;
  out["wechat_detection"] =
      detection != platform.end() && detection->is_object() ? *detection : Json::object();
  out["allowlist_contacts"] = std::move(contacts);
  out["allowlist"] = std::move(allowlist);
  out["summary"] = summary.to_json();
  out["built_in_chat"] = built_in_chat(config.ai_provider);
  out["agent_access"] = agent_access.to_json();
  out["local_ai_scan"] = local_ai_scan.to_json();
  out["setup"] = setup.to_json();
  out["compliance"] = compliance.to_json();
  out["desktop"] = std::move(desktop);
  return out;
}

Json ConfigReply::to_json() const {
  Json out = Json::object();
  out["config"] = config;
  out["platform"] = platform;
  out["local_ai_scan"] = local_ai_scan.to_json();
  return out;
}

Json OkReply::to_json() const { return Json::object({{"ok", true}}); }

Json EventsReply::to_json() const {
  Json list = Json::array();
  for (const DetailedEventRow& row : events) list.push_back(event_object(row));
  return Json::object({{"events", std::move(list)}});
}

Json SessionsReply::to_json() const {
  Json list = Json::array();
  for (const SessionCount& row : sessions) {
    Json item = Json::object();
    item["session_name"] = row.session_name;
    item["message_count"] = row.count;
    item["latest_at"] = row.latest_sent_at;
    list.push_back(std::move(item));
  }
  return Json::object({{"sessions", std::move(list)}});
}

Json SnapshotsReply::to_json() const {
  Json list = Json::array();
  for (const SnapshotSummary& row : snapshots) {
    Json item = Json::object();
    item["session_name"] = row.session_name;
    item["captured_at"] = row.captured_at;
    item["source"] = row.source;
    item["text_path"] = row.text_path;
    list.push_back(std::move(item));
  }
  return Json::object({{"snapshots", std::move(list)}});
}

Json ChatHistoryReply::to_json() const {
  Json list = Json::array();
  for (const ChatMessage& message : messages) list.push_back(message.to_json());
  Json out = Json::object();
  out["session_id"] = session_id;
  out["messages"] = std::move(list);
  return out;
}

Json ChatReply::to_json() const {
  Json out = Json::object();
  out["session_id"] = session_id;
  out["message"] = result.reply;
  out["ok"] = result.ok;
  out["mode"] = result.mode.value_or("chat");
  out["model"] = result.model.value_or("");
  out["error"] = result.error.value_or("");
  return out;
}

Json ChatResetReply::to_json() const {
  Json out = Json::object();
  out["ok"] = true;
  out["session_id"] = session_id;
  return out;
}

Json ConsentReply::to_json() const {
  Json out = Json::object();
  out["ok"] = true;
  out["local_consent"] = local_consent;
  return out;
}

Json OpenFolderReply::to_json() const {
  Json out = Json::object();
  out["ok"] = true;
  out["path"] = path;
  return out;
}

// Works on a copy. A missing voice section is filled from the default document so the form has
// fields to show. Only truthy secrets are replaced by the placeholder, so an empty or null key
// still shows as unset. A non-object document gets no voice section and no masking.
Json _config_for_display(const Json& document) {
  Json shown = document;
  if (shown.is_object() && !shown.contains("voice"))
    shown["voice"] = build_default_config_document(WeChatBootstrap{})["voice"];
  for (const SecretMember& member : kSecretMembers)
    if (Json* slot = secret_slot(shown, member); slot && json_truthy(*slot))
      *slot = SECRET_PLACEHOLDER;
  return shown;
}

// Returns the sent document with each placeholder secret swapped back to its stored value, or to
// "" when the stored document lacks it. Any other string secret is checked for control characters,
// and non-string secrets are left as sent. The first bad member ends the save with 400, and
// nothing is written.
std::variant<Json, ApiError> _config_for_saving(const Json& sent, const Json& stored) {
  Json saved = sent;
  // secret_slot needs a mutable document, so the const stored document is copied first.
  Json stored_copy = stored;
  for (const SecretMember& member : kSecretMembers) {
    Json* slot = secret_slot(saved, member);
    if (!slot || !slot->is_string()) continue;
    const std::string& value = slot->get_ref<const std::string&>();
    if (value == SECRET_PLACEHOLDER) {
      const Json* kept = secret_slot(stored_copy, member);
      *slot = kept ? *kept : Json("");
    } else if (has_control_character(value)) {
      return ApiError{
          400, "invalid_config",
          std::string(member.section) + "." + member.key + " must not contain control characters"};
    }
  }
  return saved;
}

// Tries open first, then xdg_open. The first one whose program path exists is started detached.
// When neither exists, nothing happens and no error is raised.
void _open_in_os(const std::string& path) {
  for (FixedTool tool : {FixedTool::open, FixedTool::xdg_open}) {
    const std::string program = fixed_tool_program(tool);
    std::error_code ec;
    if (!fs::exists(program, ec)) continue;
    // Not reported: the caller has answered already and the user sees whether a window opened.
    start_detached({program, path});
    return;
  }
}

// The config path with the user's home expanded and made canonical; config_dir_of and the state
// reply's desktop paths both go through it.
std::string _desktop_config_path(const std::string& config_path) {
  return canonical_path(expand_user(config_path)).string();
}

AuthStatus auth_status_endpoint(const ApiContext& context) {
  return {!context.config.remote_access_token.empty(), context.authorized};
}

// With no token configured, every login succeeds. Otherwise the body token is trimmed and compared
// with constant_time_equal, so stray blanks around the typed token do not fail the login.
LoginResult login_endpoint(const ApiContext& context) {
  const std::string& expected = context.config.remote_access_token;
  if (expected.empty()) return {true};
  const std::string given = text::trim(body_text(context, "token"));
  return {constant_time_equal(given, expected)};
}

// The summary covers at most 60 events from the last 24 hours, a smaller window than the chat and
// agent endpoints use.
StateReply state_endpoint(const ApiContext& context) {
  StateReply reply;
  reply.config = context.config;
  reply.platform = platform_capabilities();
  reply.agent_access = _discover_agent_access(context.host_header(), context.config);
  reply.local_ai_scan = _build_local_ai_scan();
  reply.setup = _build_setup_state(context.config, reply.platform);
  reply.compliance = _build_compliance_state(context.config_path);
  reply.summary = summarize_events(context.store.recent_events(24, 60));
  reply.config_path = _desktop_config_path(context.config_path);
  reply.is_local_request = context.is_local;
  return reply;
}

ConfigReply config_endpoint(const ApiContext& context) {
  return {_config_for_display(load_config_document(context.config_path)), platform_capabilities(),
          _build_local_ai_scan()};
}

// A non-object config is rejected before the lock is taken. The lock then spans load, merge and
// save, so a concurrent save or consent write cannot slip in between reading the stored secrets
// and writing the file.
std::variant<OkReply, ApiError> config_save_endpoint(const ApiContext& context) {
  const Json& sent = context.body_member("config");
  if (!sent.is_object()) return ApiError{400, "invalid_config"};
  std::lock_guard lock(context.document_lock);
  std::variant<Json, ApiError> saved =
      _config_for_saving(sent, load_config_document(context.config_path));
  if (const ApiError* error = std::get_if<ApiError>(&saved)) return *error;
  save_config_document(context.config_path, std::get<Json>(saved));
  return OkReply{};
}

// Defaults are 24 hours and 50 events when the parameters are absent.
EventsReply events_endpoint(const ApiContext& context) {
  const std::int64_t hours = whole_number_param(context.query, "hours", 24);
  const std::int64_t limit = whole_number_param(context.query, "limit", 50);
  return {context.store.recent_events_detailed(hours, limit)};
}

SessionsReply sessions_endpoint(const ApiContext& context) {
  return {context.store.session_counts(whole_number_param(context.query, "hours", 72))};
}

AnswerResult ask_endpoint(const ApiContext& context) {
  const std::int64_t hours = whole_number_param(context.query, "hours", 72);
  return answer_question(context.query.get("q"), context.store.recent_events(hours, 120));
}

SnapshotsReply snapshots_endpoint(const ApiContext& context) {
  return {context.store.recent_snapshots(20)};
}

// Without a session id, a fresh id is returned with no messages; nothing is stored under it until
// chat_endpoint appends.
ChatHistoryReply chat_history_endpoint(const ApiContext& context) {
  std::string session_id = context.query.get("session_id");
  if (session_id.empty()) return {ChatSessionStore::create_session_id(), {}};
  std::vector<ChatMessage> messages = context.chats.history(session_id);
  return {std::move(session_id), std::move(messages)};
}

// History is read before this turn is appended, so the new message reaches the model once, as the
// message, and not also inside history. Rows cover the last 72 hours, at most 120. An empty
// message or an empty reply is not stored, so a turn without a reply keeps only the user line.
ChatReply chat_endpoint(const ApiContext& context, ChatTimeouts timeouts) {
  std::string session_id = text::trim(body_text(context, "session_id"));
  if (session_id.empty()) session_id = ChatSessionStore::create_session_id();
  const std::string message = text::trim(body_text(context, "message"));
  const std::vector<EventRow> rows = context.store.recent_events(72, 120);
  const std::vector<ChatMessage> history = context.chats.history(session_id);
  ChatResult result =
      chat_with_context(context.config.ai_provider, message, rows, history, timeouts);
  if (!message.empty()) context.chats.append(session_id, "user", message);
  if (!result.reply.empty()) context.chats.append(session_id, "assistant", result.reply);
  return {std::move(session_id), std::move(result)};
}

// A blank session id resets nothing and is echoed back as "".
ChatResetReply chat_reset_endpoint(const ApiContext& context) {
  const std::string session_id = text::trim(body_text(context, "session_id"));
  if (!session_id.empty()) context.chats.reset(session_id);
  return {session_id};
}

// A missing or falsy accepted_at is stored as "". The document is reloaded under the lock and only
// local_consent is replaced, so members written by a config save just before survive.
ConsentReply compliance_accept_endpoint(const ApiContext& context) {
  const Json& accepted_at = context.body_member("accepted_at");
  Json record = Json::object();
  record["accepted"] = true;
  record["accepted_at"] = json_truthy(accepted_at) ? accepted_at : Json("");
  record["scope"] = CONSENT_SCOPE;
  std::lock_guard lock(context.document_lock);
  Json document = load_config_document(context.config_path);
  document["local_consent"] = record;
  save_config_document(context.config_path, document);
  return {std::move(record)};
}

// Refused with 403 unless the request is local. The folder is returned whether or not an opener
// program was found.
std::variant<OpenFolderReply, ApiError> open_config_dir_endpoint(const ApiContext& context) {
  if (!context.is_local) return ApiError{403, "local_only"};
  const std::string folder = config_dir_of(context.config_path);
  _open_in_os(folder);
  return OpenFolderReply{folder};
}

}  // namespace kestrune
