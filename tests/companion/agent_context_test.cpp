/*
 * Tests the agent context feature: query filtering, integer clamping, prompt bundle text, the help
 * document, access URL discovery and the /api/agent HTTP endpoints. Pure helpers are called
 * directly on hand-built AgentEvent lists. Endpoint tests load MessageEvent rows into a
 * CompanionFixture and read JSON replies through its client. keys_of lets ElementsAre check both
 * the names and the order of reply members.
 */
#include "companion/agent_context.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/companion_fixture.hpp"

namespace kestrune {
namespace {

using kestrune::testing::CompanionFixture;
using kestrune::testing::recent_event;
using ::testing::ElementsAre;

// Gives the keys in the object's own iteration order, so a matcher on the result pins member order
// as well as names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

AgentEvent event(std::string session, std::string sender, std::string content,
                 std::string content_type = "text") {
  AgentEvent e;
  e.session_name = std::move(session);
  e.sender_name = std::move(sender);
  // content is copied before raw_content takes the string by move, so both fields end up with the
  // same text; swapping these two lines would leave content empty.
  e.content = content;
  e.raw_content = std::move(content);
  e.content_type = std::move(content_type);
  // A fixed timestamp keeps rendered chat lines exact, as the prompt bundle test relies on.
  e.sent_at = "2024-03-05T10:00:00";
  return e;
}

// _clamp_int(raw, default, low, high): text that is not a whole number, including "" and "12.5",
// gives the default 72. Parsed values are clamped into [1, 720], so "0" and "-5" give 1, while
// "800" and an overlong number give 720 rather than the default. Spaces and a plus sign are
// accepted.
TEST(ClampInt, DefaultsAndBounds) {
  struct Case {
    const char* raw;
    std::int64_t expected;
  };
  const Case kCases[] = {
      {"0", 1},     {"800", 720}, {"abc", 72}, {"", 72},
      {" 48 ", 48}, {"-5", 1},    {"+10", 10}, {"100000000000000000000000", 720},
      {"12.5", 72},
  };
  for (const auto& c : kCases) EXPECT_EQ(_clamp_int(c.raw, 72, 1, 720), c.expected) << c.raw;
}

// Session and sender match by case-insensitive substring, while content type must match exactly.
// Each space-separated keyword term may match anywhere across session, sender and content; for
// example "群 张" matches only 张三, whose session holds 群. Every field that is set must hold at once.
TEST(AgentFilters, EachFilterAndTheirJoint) {
  const std::vector<AgentEvent> events = {
      event("Project Alpha 群", "Wei Qing", "Budget due"),
      event("物业群", "张三", "电梯维保", "voice"),
      event("项目群", "李四", "预算"),
  };
  struct Case {
    const char* title;
    AgentQuery query;
    std::vector<std::string> senders;
  };
  const Case kCases[] = {
      {"no filter", {}, {"Wei Qing", "张三", "李四"}},
      {"session, case-insensitive", {.session_name = "project ALPHA"}, {"Wei Qing"}},
      {"sender", {.sender_name = "wei"}, {"Wei Qing"}},
      {"keyword in content", {.keyword = "BUDGET"}, {"Wei Qing"}},
      {"keyword across session and sender", {.keyword = "群 张"}, {"张三"}},
      {"keyword across sender and content", {.keyword = "四 预"}, {"李四"}},
      {"content type exact", {.content_type = "voice"}, {"张三"}},
      {"content type is case-sensitive", {.content_type = "Voice"}, {}},
      {"all must hold", {.session_name = "群", .sender_name = "李"}, {"李四"}},
  };
  // Senders are collected in result order, so each case also checks that filtering keeps the input
  // order.
  for (const auto& c : kCases) {
    std::vector<std::string> senders;
    for (const AgentEvent& e : _filter_agent_events(events, c.query))
      senders.push_back(e.sender_name);
    EXPECT_EQ(senders, c.senders) << c.title;
  }
}

// With no events, an empty summary and a default query, the scope reads as all allowlisted work
// sessions, the window is 72 hours and the count is 0. context_text is the system header followed
// by the no-records line.
TEST(AgentPromptBundle, EmptyContext) {
  const PromptBundle bundle = _build_agent_prompt_bundle({}, WorkSummary{}, AgentQuery{});
  const std::string header =
      "你正在接入 Kestrune 导出的本地工作沟通上下文。\n"
      "请优先依据下面这批聊天记录，帮助用户整理待办、风险、催办和下一步动作。\n"
      "当前范围：全部白名单工作会话；时间窗口：最近 72 小时；消息条数：0。";
  EXPECT_EQ(bundle.system, header);
  EXPECT_EQ(bundle.user,
            "请基于以下聊天上下文回答用户，并尽量给出可执行的下一步建议。\n\n"
            "【自动摘要】\n暂无自动摘要。\n\n"
            "【聊天记录】\n当前筛选条件下没有可用聊天记录。");
  EXPECT_EQ(bundle.context_text, header + "\n\n当前筛选条件下没有可用聊天记录。");
  // to_json must emit exactly these three members, in this order.
  EXPECT_THAT(keys_of(bundle.to_json()), ElementsAre("system", "user", "context_text"));
}

// The summary lists only the first eight action items. The chat section stops at the 60th event,
// 人59, and the bundle ends there, while the header count still reports all 75. The query's hours
// and session name appear as the window and scope.
TEST(AgentPromptBundle, SixtyLinesEightSummaryEntriesAndTheScope) {
  std::vector<AgentEvent> events;
  for (int i = 0; i < 75; ++i)
    events.push_back(event("项目群", "人" + std::to_string(i), "预算" + std::to_string(i)));
  WorkSummary summary;
  for (int i = 0; i < 10; ++i) summary.action_items.push_back("事项" + std::to_string(i));
  summary.top_topics = {{"预算审核", 75}};
  AgentQuery query;
  query.hours = 24;
  query.session_name = "项目";
  const PromptBundle bundle = _build_agent_prompt_bundle(events, summary, query);
  EXPECT_THAT(bundle.system,
              ::testing::EndsWith("当前范围：项目；时间窗口：最近 24 小时；消息条数：75。"));
  std::string expected_summary = "【自动摘要】\n优先事项：";
  for (int i = 0; i < 8; ++i) expected_summary += "\n- 事项" + std::to_string(i);
  expected_summary += "\n高频主题：\n- 预算审核：75\n\n【聊天记录】\n";
  EXPECT_NE(bundle.user.find(expected_summary), std::string::npos) << bundle.user;
  EXPECT_NE(bundle.user.find("[2024-03-05T10:00:00] 项目群 / 人59 / text: 预算59"),
            std::string::npos);
  // The absence of "人60 /" shows that no event past index 59 is rendered.
  EXPECT_EQ(bundle.user.find("人60 /"), std::string::npos);
  EXPECT_TRUE(bundle.user.ends_with("人59 / text: 预算59"));
}

TEST(AgentHelp, ExampleCurlWithAndWithoutToken) {
  const Json open = _build_agent_help("", false);
  EXPECT_THAT(keys_of(open), ElementsAre("purpose", "endpoints", "auth", "example_curl"));
  EXPECT_EQ(open["example_curl"],
            "curl -s 'http://127.0.0.1:8765/api/agent/context?hours=72&limit=120' \\\n"
            "  -H 'Accept: application/json' \\");
  EXPECT_EQ(open["auth"], Json({{"required_for_remote", false},
                                {"header", "Kestrune"},
                                {"legacy_header", "X-Bridge-Token"}}));
  // The second endpoint also carries a query member after path, method and description.
  EXPECT_THAT(keys_of(open["endpoints"][1]), ElementsAre("path", "method", "description", "query"));
  const Json guarded = _build_agent_help("192.168.1.9:9000", true);
  EXPECT_EQ(guarded["example_curl"],
            "curl -s 'http://192.168.1.9:9000/api/agent/context?hours=72&limit=120' \\\n"
            "  -H 'Accept: application/json' \\\n"
            "  -H 'Kestrune: 这里填桌面端设置里的远程访问口令'");
}

TEST(AgentAccess, UrlsFromHostPortAndUsableAddresses) {
  struct Case {
    const char* address;
    bool usable;
  };
  const Case kCases[] = {{"192.168.1.5", true}, {"10.0.0.2", true},    {"", false},
                         {"127.0.1.1", false},  {"198.18.0.1", false}, {"198.19.2.3", false},
                         {"198.20.0.1", true}};
  for (const auto& c : kCases) EXPECT_EQ(_usable_agent_address(c.address), c.usable) << c.address;

  BridgeConfig config;
  config.remote_access_token = "t";
  // A numeric port in the host text goes into both the localhost and LAN URLs, and a non-empty
  // remote_access_token makes token_required true.
  const AgentAccess access = _discover_agent_access("host:9100", config, {"192.168.1.5"});
  const Json json = access.to_json();
  EXPECT_THAT(keys_of(json), ElementsAre("token_required", "token_header", "legacy_token_header",
                                         "localhost_url", "lan_urls", "notes"));
  EXPECT_EQ(json["token_required"], true);
  EXPECT_EQ(json["localhost_url"], "http://127.0.0.1:9100/api/agent/context?hours=72&limit=120");
  EXPECT_EQ(json["lan_urls"],
            Json::array({"http://192.168.1.5:9100/api/agent/context?hours=72&limit=120"}));
  EXPECT_EQ(json["notes"][1], "如果设置了远程访问口令，请在请求头里带上 Kestrune。");
  // Empty, portless, non-numeric and bracketed IPv6 hosts all fall back to port 8765.
  for (const char* host : {"", "host", "host:abc", "[::1]"})
    EXPECT_EQ(_discover_agent_access(host, config, {}).localhost_url,
              "http://127.0.0.1:8765/api/agent/context?hours=72&limit=120")
        << host;
  // Whatever the machine reports, discovery must return only addresses that pass the same
  // usability test.
  for (const std::string& address : _discover_lan_addresses())
    EXPECT_TRUE(_usable_agent_address(address)) << address;
}

TEST(AgentContextEndpoint, LimitBeforeFiltersAndEffectiveQuery) {
  CompanionFixture fixture;
  // Twelve events alternate between two sessions, with odd indexes in 项目群 and an age argument that
  // grows with i.
  std::vector<MessageEvent> events;
  for (int i = 0; i < 12; ++i)
    events.push_back(
        recent_event(i % 2 ? "项目群" : "物业群", "韦青", "消息" + std::to_string(i), i + 1));
  fixture.insert(events);
  // limit=4 is applied before the filters: of the four newest events only 消息1 and 消息3 are in 项目群,
  // so matched_count is 2. hours=0 is reported as 1, and the session name, padded with + as
  // spaces, comes back trimmed.
  const Json reply =
      fixture.client()
          .get("/api/agent/context?limit=4&hours=0&session_name=+%E9%A1%B9%E7%9B%AE+")
          .json();
  EXPECT_THAT(keys_of(reply), ElementsAre("ok", "generated_at", "query", "built_in_chat", "source",
                                          "summary", "events", "prompt_bundle"));
  EXPECT_EQ(reply["query"], Json({{"hours", 1},
                                  {"limit", 4},
                                  {"session_name", "项目"},
                                  {"sender_name", ""},
                                  {"keyword", ""},
                                  {"content_type", ""},
                                  {"matched_count", 2}}));
  ASSERT_EQ(reply["events"].size(), 2u);
  EXPECT_EQ(reply["events"][0]["content"], "消息1");  // newest first, among the newest 4 only
  EXPECT_THAT(keys_of(reply["events"][0]),
              ElementsAre("id", "session_name", "session_kind", "sender_name", "sent_at", "content",
                          "raw_content", "source", "content_type", "media_path", "transcript",
                          "transcript_path", "transcript_status", "transcript_error"));
  EXPECT_THAT(keys_of(reply["built_in_chat"]),
              ElementsAre("provider", "model", "enabled", "mode", "notes"));
  EXPECT_EQ(reply["built_in_chat"]["mode"], "external_ai_then_local_fallback");
  EXPECT_THAT(keys_of(reply["source"]), ElementsAre("watch_source", "db_path", "data_root"));
  EXPECT_EQ(reply["summary"]["total_messages"], 2);
  EXPECT_THAT(reply["prompt_bundle"]["system"].get<std::string>(),
              ::testing::HasSubstr("当前范围：项目；时间窗口：最近 1 小时；消息条数：2。"));
  // Nineteen characters is the length of a date and time stamp such as 2024-03-05T10:00:00, with
  // no fraction or zone.
  EXPECT_EQ(reply["generated_at"].get<std::string>().size(), 19u);
  // The alias forms give the same reply, but for the time stamp.
  Json alias =
      fixture.client().get("/api/agent/?limit=4&hours=0&session_name=%E9%A1%B9%E7%9B%AE").json();
  // Copying the stamp across makes the comparison ignore only the generation time.
  alias["generated_at"] = reply["generated_at"];
  EXPECT_EQ(alias, reply);
}

// The example URL takes its port from the Host header the client sends. A raw HTTP/1.0 request
// without Host falls back to 8765, and a configured auth_token makes required_for_remote true.
// Unlike the context reply, built_in_chat here has no mode member.
TEST(AgentHelpEndpoint, BuiltFromTheHostHeader) {
  CompanionFixture fixture([](Json& d) { d["remote_access"]["auth_token"] = "t"; });
  const Json reply = fixture.client().get("/api/agent/help").json();
  EXPECT_THAT(keys_of(reply), ElementsAre("ok", "agent", "built_in_chat"));
  EXPECT_THAT(reply["agent"]["example_curl"].get<std::string>(),
              ::testing::StartsWith("curl -s 'http://127.0.0.1:" + std::to_string(fixture.port())));
  EXPECT_EQ(reply["agent"]["auth"]["required_for_remote"], true);
  EXPECT_THAT(keys_of(reply["built_in_chat"]),
              ElementsAre("provider", "model", "enabled", "notes"));
  const Json bare = fixture.client().exchange("GET /api/agent/help HTTP/1.0\r\n\r\n")->json();
  EXPECT_THAT(bare["agent"]["example_curl"].get<std::string>(),
              ::testing::StartsWith("curl -s 'http://127.0.0.1:8765/api/agent/context"));
}

}  // namespace
}  // namespace kestrune
