#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "analysis.hpp"
#include "companion/api_context.hpp"
#include "json_io.hpp"
#include "store.hpp"

// The API for outside AI agents (OpenClaw, Hermes, anything that speaks HTTP): filtered recent
// events with a local summary and a ready prompt bundle, a help document, and the URLs an
// agent should use.
namespace kestrune {

inline constexpr std::string_view AGENT_CONTEXT_PATH = "/api/agent/context?hours=72&limit=120";

// The text read as a decimal integer (blanks and a sign allowed), the default when it is
// empty or not a number, then held within [minimum, maximum].
std::int64_t _clamp_int(std::string_view raw, std::int64_t default_value, std::int64_t minimum,
                        std::int64_t maximum);

struct AgentQuery {
  std::int64_t hours = 72;
  std::int64_t limit = 120;
  std::string session_name;
  std::string sender_name;
  std::string keyword;
  std::string content_type;

  static AgentQuery from(const QueryParams& params);
};

// One stored message as agents get it.
struct AgentEvent {
  std::int64_t id = 0;
  std::string session_name;
  std::string session_kind;
  std::string sender_name;
  std::string sent_at;
  std::string content;  // display text
  std::string raw_content;
  std::string source;
  std::string content_type;
  std::string media_path;
  std::string transcript;
  std::string transcript_path;
  std::string transcript_status;
  std::string transcript_error;

  static AgentEvent from(const DetailedEventRow& row);
  Json to_json() const;
};

// The events that pass every filter of the query, in the given order.
std::vector<AgentEvent> _filter_agent_events(const std::vector<AgentEvent>& events,
                                             const AgentQuery& query);

struct PromptBundle {
  std::string system;
  std::string user;
  std::string context_text;

  Json to_json() const;
};

PromptBundle _build_agent_prompt_bundle(const std::vector<AgentEvent>& events,
                                        const WorkSummary& summary, const AgentQuery& query);

// The reply of GET /api/agent/context.
struct AgentContextReply {
  std::string generated_at;
  AgentQuery query;
  AIProviderConfig ai;
  std::string watch_source;
  std::string db_path;
  std::string data_root;
  WorkSummary summary;
  std::vector<AgentEvent> events;
  PromptBundle prompt_bundle;

  Json to_json() const;
};

// The context for the query: the newest `limit` events of the window, then the filters.
AgentContextReply _build_agent_context(const BridgeConfig& config, const EventStore& store,
                                       const AgentQuery& query);

Json _build_agent_help(std::string_view host_header, bool token_required);

// The reply of GET /api/agent/help.
struct AgentHelpReply {
  Json agent;
  AIProviderConfig ai;

  Json to_json() const;
};

// The URLs and header an agent should use, for the state reply.
struct AgentAccess {
  bool token_required = false;
  std::string localhost_url;
  std::vector<std::string> lan_urls;

  Json to_json() const;
};

// Whether a discovered IPv4 address is worth offering: not empty, not loopback (127.*), not
// the benchmark range 198.18/15.
bool _usable_agent_address(std::string_view address);
// This machine's usable IPv4 addresses: the one the default route leaves from, then those of
// the host name, without repeats. Failures are silent.
std::vector<std::string> _discover_lan_addresses();
// The port comes from the Host header (8765 when it names none).
AgentAccess _discover_agent_access(std::string_view host_header, const BridgeConfig& config,
                                   const std::vector<std::string>& addresses);
AgentAccess _discover_agent_access(std::string_view host_header, const BridgeConfig& config);

AgentContextReply agent_context_endpoint(const ApiContext& context);
AgentHelpReply agent_help_endpoint(const ApiContext& context);

}  // namespace kestrune
