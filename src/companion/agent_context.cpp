/*
 * Serves the agent-facing API. URL parameters become a query that selects recent stored events,
 * which are converted to AgentEvent, filtered, summarized and turned into prompt text, all packed
 * into one AgentContextReply. The help and access replies describe how to call it. Access URLs
 * combine the port from the request's Host header with this machine's IPv4 addresses, found by a
 * route probe and a host-name lookup. Apart from the store read, the clock and those address
 * lookups, the underscored builders depend only on their arguments, so they can be called with
 * fixed inputs.
 */
#include "companion/agent_context.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "companion/authorization.hpp"
#include "local_time.hpp"
#include "text.hpp"

namespace kestrune {
namespace {

// Used when the Host header has no port or its port text is not a number; equal to the default
// port of the command line.
constexpr std::int64_t kDefaultAgentPort = 8765;
// Caps on prompt size: at most this many event lines, and at most this many items per summary
// list. The reply's events array is not capped by these.
constexpr std::size_t kPromptEventLines = 60;
constexpr std::size_t kPromptSummaryLines = 8;
// A documentation address (TEST-NET-1): it has no route of its own, so the system picks the
// interface of the default route for it, as for any public address. Nothing is sent to it.
constexpr const char* kRouteProbeAddress = "192.0.2.1";

// The separator goes only between items, so an empty list gives "" and a single item gives that
// item alone.
std::string join(const std::vector<std::string>& lines, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += separator;
    out += lines[i];
  }
  return out;
}

// The needle must already be lowercase; only the haystack is lowered here, which lets the caller
// lower each filter once for the whole event list.
bool contains_lowered(std::string_view haystack, std::string_view lowered_needle) {
  return text::to_lower(haystack).find(lowered_needle) != std::string::npos;
}

// Closes the socket however the probe ends.
class Socket {
 public:
  // Takes ownership of the descriptor, including a failed -1, which the destructor skips; copying
  // is deleted so two objects never close the same descriptor.
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Asks the kernel which local address would reach the probe address. Connecting a datagram socket
// sends nothing; it only fixes the peer and binds a source address, which getsockname then
// reports. Any failure gives "", which _usable_agent_address later drops.
std::string route_address() {
  const Socket probe(::socket(AF_INET, SOCK_DGRAM, 0));
  if (probe.fd() < 0) return "";
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(80);
  ::inet_pton(AF_INET, kRouteProbeAddress, &target.sin_addr);
  if (::connect(probe.fd(), reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0)
    return "";
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(probe.fd(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return "";
  std::array<char, INET_ADDRSTRLEN> buffer{};
  if (!::inet_ntop(AF_INET, &local.sin_addr, buffer.data(), buffer.size())) return "";
  return buffer.data();
}

std::vector<std::string> host_name_addresses() {
  std::array<char, 256> name{};
  // One byte is held back and the array starts zeroed, so the name stays terminated even if
  // gethostname truncates it.
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Fixing the socket type keeps getaddrinfo from listing the same address once per socket type;
  // any remaining repeats are removed by the caller.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.data(), nullptr, &hints, &found) != 0) return {};
  std::vector<std::string> addresses;
  for (const addrinfo* entry = found; entry; entry = entry->ai_next) {
    std::array<char, INET_ADDRSTRLEN> buffer{};
    const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
    if (::inet_ntop(AF_INET, &address->sin_addr, buffer.data(), buffer.size()))
      addresses.emplace_back(buffer.data());
  }
  ::freeaddrinfo(found);
  return addresses;
}

std::int64_t port_from_host(std::string_view host_header) {
  const std::size_t colon = host_header.rfind(':');
  if (colon == std::string_view::npos) return kDefaultAgentPort;
  return parse_decimal(host_header.substr(colon + 1)).value_or(kDefaultAgentPort);
}

// Shared by the context and help replies. Each adds its own notes, and the context reply also adds
// a mode.
Json chat_settings(const AIProviderConfig& ai) {
  Json out = Json::object();
  out["provider"] = ai.provider;
  out["model"] = ai.model;
  out["enabled"] = ai.enabled;
  return out;
}

}  // namespace

// Unparsable text takes the default before clamping, so a default outside the range would itself
// be clamped. With (72, 1, 720): "900" gives 720, "0" gives 1, "abc" gives 72.
std::int64_t _clamp_int(std::string_view raw, std::int64_t default_value, std::int64_t minimum,
                        std::int64_t maximum) {
  const std::int64_t value = parse_decimal(raw).value_or(default_value);
  return std::clamp(value, minimum, maximum);
}

// Text filters are trimmed, so a parameter made only of blanks acts as no filter.
AgentQuery AgentQuery::from(const QueryParams& params) {
  AgentQuery query;
  query.hours = _clamp_int(params.get("hours"), 72, 1, 720);
  query.limit = _clamp_int(params.get("limit"), 120, 1, 500);
  query.session_name = text::trim(params.get("session_name"));
  query.sender_name = text::trim(params.get("sender_name"));
  query.keyword = text::trim(params.get("keyword"));
  query.content_type = text::trim(params.get("content_type"));
  return query;
}

// content takes the row's display text and raw_content its stored text, so agents get both forms
// of each message.
AgentEvent AgentEvent::from(const DetailedEventRow& row) {
  return {.id = row.id,
          .session_name = row.session_name,
          .session_kind = row.session_kind,
          .sender_name = row.sender_name,
          .sent_at = row.sent_at,
          .content = row.display_content,
          .raw_content = row.content,
          .source = row.source,
          .content_type = row.content_type,
          .media_path = row.media_path,
          .transcript = row.transcript,
          .transcript_path = row.transcript_path,
          .transcript_status = row.transcript_status,
          .transcript_error = row.transcript_error};
}

Json AgentEvent::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["session_name"] = session_name;
  out["session_kind"] = session_kind;
  out["sender_name"] = sender_name;
  out["sent_at"] = sent_at;
  out["content"] = content;
  out["raw_content"] = raw_content;
  out["source"] = source;
  out["content_type"] = content_type;
  out["media_path"] = media_path;
  out["transcript"] = transcript;
  out["transcript_path"] = transcript_path;
  out["transcript_status"] = transcript_status;
  out["transcript_error"] = transcript_error;
  return out;
}

// Session and sender are case-insensitive substring matches. The keyword is searched across
// session, sender, display and raw text. content_type must match exactly, including case. Empty
// filters pass everything. For example, session "proj" keeps "Project A", but content_type "Text"
// drops every "text" event.
std::vector<AgentEvent> _filter_agent_events(const std::vector<AgentEvent>& events,
                                             const AgentQuery& query) {
  const std::string session = text::to_lower(query.session_name);
  const std::string sender = text::to_lower(query.sender_name);
  const std::string keyword = text::to_lower(query.keyword);
  std::vector<AgentEvent> kept;
  for (const AgentEvent& event : events) {
    if (!session.empty() && !contains_lowered(event.session_name, session)) continue;
    if (!sender.empty() && !contains_lowered(event.sender_name, sender)) continue;
    // Joined with blanks, so a keyword can span the joint of two fields.
    if (!keyword.empty() && !contains_lowered(event.session_name + " " + event.sender_name + " " +
                                                  event.content + " " + event.raw_content,
                                              keyword))
      continue;
    if (!query.content_type.empty() && event.content_type != query.content_type) continue;
    kept.push_back(event);
  }
  return kept;
}

Json PromptBundle::to_json() const {
  Json out = Json::object();
  out["system"] = system;
  out["user"] = user;
  out["context_text"] = context_text;
  return out;
}

// system holds the header alone. user holds an instruction, the summary and the event lines.
// context_text holds the header and the event lines without the summary.
PromptBundle _build_agent_prompt_bundle(const std::vector<AgentEvent>& events,
                                        const WorkSummary& summary, const AgentQuery& query) {
  const std::string scope = query.session_name.empty() ? "全部白名单工作会话" : query.session_name;
  // The count line reports every event passed in, even when fewer lines are listed: with 75 events
  // it says 75, but only the first 60 appear below.
  const std::vector<std::string> header = {
      "你正在接入 Kestrune 导出的本地工作沟通上下文。",
      "请优先依据下面这批聊天记录，帮助用户整理待办、风险、催办和下一步动作。",
      "当前范围：" + scope + "；时间窗口：最近 " + std::to_string(query.hours) +
          " 小时；消息条数：" + std::to_string(events.size()) + "。",
  };
  std::vector<std::string> event_lines;
  for (std::size_t i = 0; i < events.size() && i < kPromptEventLines; ++i) {
    const AgentEvent& e = events[i];
    event_lines.push_back("[" + e.sent_at + "] " + e.session_name + " / " + e.sender_name + " / " +
                          e.content_type + ": " + e.content);
  }
  // A placeholder line keeps the records section from being empty when the filters matched
  // nothing.
  if (event_lines.empty()) event_lines.emplace_back("当前筛选条件下没有可用聊天记录。");

  std::vector<std::string> summary_lines;
  // A list with no items adds neither its title nor any lines, so an all-empty summary leaves
  // summary_lines empty and the user text falls back to its fixed sentence.
  const auto add_list = [&](const char* title, const std::vector<std::string>& items) {
    if (items.empty()) return;
    summary_lines.emplace_back(title);
    for (std::size_t i = 0; i < items.size() && i < kPromptSummaryLines; ++i)
      summary_lines.push_back("- " + items[i]);
  };
  add_list("优先事项：", summary.action_items);
  add_list("近期催办：", summary.follow_ups);
  if (!summary.top_topics.empty()) {
    summary_lines.emplace_back("高频主题：");
    for (std::size_t i = 0; i < summary.top_topics.size() && i < kPromptSummaryLines; ++i)
      summary_lines.push_back("- " + summary.top_topics[i].first + "：" +
                              std::to_string(summary.top_topics[i].second));
  }

  PromptBundle bundle;
  bundle.system = join(header, "\n");
  bundle.user =
      "请基于以下聊天上下文回答用户，并尽量给出可执行的下一步建议。\n\n【自动摘要】\n" +
      (summary_lines.empty() ? std::string("暂无自动摘要。") : join(summary_lines, "\n")) +
      "\n\n【聊天记录】\n" + join(event_lines, "\n");
  bundle.context_text = join(header, "\n") + "\n\n" + join(event_lines, "\n");
  return bundle;
}

// matched_count is the number of events after filtering, which can be below limit even when the
// window held more messages.
Json AgentContextReply::to_json() const {
  Json query_json = Json::object();
  query_json["hours"] = query.hours;
  query_json["limit"] = query.limit;
  query_json["session_name"] = query.session_name;
  query_json["sender_name"] = query.sender_name;
  query_json["keyword"] = query.keyword;
  query_json["content_type"] = query.content_type;
  query_json["matched_count"] = events.size();
  Json chat = chat_settings(ai);
  chat["mode"] = "external_ai_then_local_fallback";
  chat["notes"] =
      "桌面端对话窗口先走当前 AI 模型；如果失败，会退回本地摘要逻辑，所以看起来仍然能回答。";
  Json source = Json::object();
  source["watch_source"] = watch_source;
  source["db_path"] = db_path;
  source["data_root"] = data_root;
  Json event_list = Json::array();
  for (const AgentEvent& event : events) event_list.push_back(event.to_json());

  Json out = Json::object();
  out["ok"] = true;
  out["generated_at"] = generated_at;
  out["query"] = std::move(query_json);
  out["built_in_chat"] = std::move(chat);
  out["source"] = std::move(source);
  out["summary"] = summary.to_json();
  out["events"] = std::move(event_list);
  out["prompt_bundle"] = prompt_bundle.to_json();
  return out;
}

// The store applies hours and limit first, and the text filters run afterwards. A narrow filter
// can therefore return fewer matches than the window holds: with limit 120 and a keyword found in
// 3 of those rows, 3 come back even if older matches exist. The summary and the prompt both use
// only the filtered events.
AgentContextReply _build_agent_context(const BridgeConfig& config, const EventStore& store,
                                       const AgentQuery& query) {
  AgentContextReply reply;
  reply.generated_at = to_iso(now_local());
  reply.query = query;
  reply.ai = config.ai_provider;
  reply.watch_source = config.source;
  reply.db_path = config.db_path;
  reply.data_root = config.data_root;
  std::vector<AgentEvent> window;
  for (const DetailedEventRow& row : store.recent_events_detailed(query.hours, query.limit))
    window.push_back(AgentEvent::from(row));
  reply.events = _filter_agent_events(window, query);
  std::vector<EventRow> rows;
  // summarize_events takes plain rows, so each kept event is reduced to session, sender, time and
  // display text.
  for (const AgentEvent& e : reply.events)
    rows.push_back({e.session_name, e.sender_name, e.sent_at, e.content});
  reply.summary = summarize_events(rows);
  reply.prompt_bundle = _build_agent_prompt_bundle(reply.events, reply.summary, query);
  return reply;
}

Json _build_agent_help(std::string_view host_header, bool token_required) {
  const std::string host = host_header.empty() ? "127.0.0.1:8765" : std::string(host_header);
  const std::string url = "http://" + host + std::string(AGENT_CONTEXT_PATH);
  std::vector<std::string> curl = {
      "curl -s '" + url + "' \\",
      "  -H 'Accept: application/json' \\",
  };
  // The token header line is added only when a remote access token is configured; the token itself
  // is never shown.
  if (token_required)
    curl.push_back("  -H '" + std::string(REMOTE_ACCESS_HEADER) +
                   ": 这里填桌面端设置里的远程访问口令'");

  Json query = Json::object();
  query["hours"] = "默认 72，最多 720";
  query["limit"] = "默认 120，最多 500";
  query["session_name"] = "按会话名筛选，模糊匹配";
  query["sender_name"] = "按发送人筛选，模糊匹配";
  query["keyword"] = "按关键词筛选";
  query["content_type"] = "如 text / voice / file";
  Json help_entry = Json::object();
  help_entry["path"] = "/api/agent/help";
  help_entry["method"] = "GET";
  help_entry["description"] = "查看 agent 接入说明、参数和示例。";
  Json context_entry = Json::object();
  context_entry["path"] = "/api/agent/context";
  context_entry["method"] = "GET";
  context_entry["description"] =
      "返回结构化聊天记录、自动摘要，以及可直接喂给模型的 prompt bundle。";
  context_entry["query"] = std::move(query);
  Json auth = Json::object();
  auth["required_for_remote"] = token_required;
  auth["header"] = REMOTE_ACCESS_HEADER;
  auth["legacy_header"] = LEGACY_REMOTE_ACCESS_HEADER;

  Json out = Json::object();
  out["purpose"] = "给 OpenClaw、Hermes 或其他兼容 agent 拉取本机筛选后的工作聊天上下文。";
  out["endpoints"] = Json::array({std::move(help_entry), std::move(context_entry)});
  out["auth"] = std::move(auth);
  out["example_curl"] = join(curl, "\n");
  return out;
}

Json AgentHelpReply::to_json() const {
  Json chat = chat_settings(ai);
  chat["notes"] =
      "内置对话窗口会先尝试当前 AI；如果接口不可用、没填 Key 或调用失败，会自动退回本地摘要逻辑。";
  Json out = Json::object();
  out["ok"] = true;
  out["agent"] = agent;
  out["built_in_chat"] = std::move(chat);
  return out;
}

Json AgentAccess::to_json() const {
  Json out = Json::object();
  out["token_required"] = token_required;
  out["token_header"] = REMOTE_ACCESS_HEADER;
  out["legacy_token_header"] = LEGACY_REMOTE_ACCESS_HEADER;
  out["localhost_url"] = localhost_url;
  out["lan_urls"] = lan_urls;
  out["notes"] = Json::array({
      "OpenClaw、Hermes 等外部 agent 读取本机聊天时，优先使用这台电脑的局域网地址。",
      "如果设置了远程访问口令，请在请求头里带上 " + std::string(REMOTE_ACCESS_HEADER) + "。",
      "建议每 3 到 5 分钟拉取一次，或者在每次开始处理工作前先拉一次最新上下文。",
  });
  return out;
}

bool _usable_agent_address(std::string_view address) {
  return !address.empty() && !address.starts_with("127.") && !address.starts_with("198.18.") &&
         !address.starts_with("198.19.");
}

// The route address goes in first, so it leads the list. Later duplicates and unusable entries,
// including "" from a failed probe, are skipped.
std::vector<std::string> _discover_lan_addresses() {
  std::vector<std::string> addresses;
  const auto add = [&](const std::string& address) {
    if (_usable_agent_address(address) &&
        std::find(addresses.begin(), addresses.end(), address) == addresses.end())
      addresses.push_back(address);
  };
  add(route_address());
  for (const std::string& address : host_name_addresses()) add(address);
  return addresses;
}

AgentAccess _discover_agent_access(std::string_view host_header, const BridgeConfig& config,
                                   const std::vector<std::string>& addresses) {
  const std::string port = std::to_string(port_from_host(host_header));
  AgentAccess access;
  access.token_required = !config.remote_access_token.empty();
  access.localhost_url = "http://127.0.0.1:" + port + std::string(AGENT_CONTEXT_PATH);
  for (const std::string& address : addresses)
    access.lan_urls.push_back("http://" + address + ":" + port + std::string(AGENT_CONTEXT_PATH));
  return access;
}

// Runs live address discovery; the three-argument form lets callers pass addresses directly.
AgentAccess _discover_agent_access(std::string_view host_header, const BridgeConfig& config) {
  return _discover_agent_access(host_header, config, _discover_lan_addresses());
}

AgentContextReply agent_context_endpoint(const ApiContext& context) {
  return _build_agent_context(context.config, context.store, AgentQuery::from(context.query));
}

AgentHelpReply agent_help_endpoint(const ApiContext& context) {
  return {_build_agent_help(context.host_header(), !context.config.remote_access_token.empty()),
          context.config.ai_provider};
}

}  // namespace kestrune
