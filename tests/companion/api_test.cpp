/*
 * Tests the companion server's JSON API over HTTP. Each test starts a CompanionFixture, whose
 * config document a lambda may edit before startup, then sends requests through its client and
 * checks status, raw body or parsed members. Bodies are often compared as exact strings, so member
 * order and the serializer's spacing are part of what is checked. Covered are auth, state and
 * config reads, config saves and refusals, event, session, ask and snapshot lists, chat against a
 * FakeModelServer with a fixed reply, consent records, concurrent document writers, and opening
 * the config folder through a tool script.
 */
#include "companion/api.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/companion_fixture.hpp"
#include "support/fake_model_server.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using kestrune::testing::CompanionFixture;
using kestrune::testing::FakeModelServer;
using kestrune::testing::HttpResponse;
using kestrune::testing::read_text;
using kestrune::testing::recent_event;
using kestrune::testing::ScopedEnv;
using kestrune::testing::write_text;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Lists keys in iteration order, so ElementsAre checks member order as well as names.
std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// A voice message with a finished transcript. The events endpoint shows the transcript text as
// content and keeps the placeholder text in raw_content.
MessageEvent voice_event() {
  MessageEvent event = recent_event("物业群", "张三", "[语音]", 5);
  event.content_type = "voice";
  event.transcript.text = "明天检查电梯";
  event.transcript.status = TranscriptStatus::done;
  return event;
}

// With no auth_token configured, status reports the token as not required and login accepts any
// token. The guarded token is stored with spaces around it, and login with the bare value
// succeeds, so the comparison trims spaces but is case-sensitive; a body without a token gets 401.
// The test client counts as authorized even when a token is required.
TEST(AuthEndpoints, StatusAndLogin) {
  CompanionFixture open;
  EXPECT_EQ(open.client().get("/api/auth/status").body,
            R"({"required": false, "authorized": true})");
  // Without a token configured any token logs in.
  const HttpResponse any = open.client().post("/api/auth/login", R"({"token": "whatever"})");
  EXPECT_EQ(any.status, 200);
  EXPECT_EQ(any.body, R"({"ok": true})");

  CompanionFixture guarded([](Json& d) { d["remote_access"]["auth_token"] = " tok "; });
  EXPECT_EQ(guarded.client().get("/api/auth/status").body,
            R"({"required": true, "authorized": true})");
  EXPECT_EQ(guarded.client().post("/api/auth/login", R"({"token": "tok"})").status, 200);
  EXPECT_EQ(guarded.client().post("/api/auth/login", "{}").status, 401);
  EXPECT_EQ(guarded.client().post("/api/auth/login", R"({"token": "TOK"})").body,
            R"({"ok": false})");
}

TEST(StateEndpoint, MembersInOrder) {
  // Unsets DEEPSEEK_API_KEY for the lifetime of no_key, so has_api_key is false whatever the
  // surrounding environment holds.
  ScopedEnv no_key("DEEPSEEK_API_KEY", std::nullopt);
  CompanionFixture fixture([](Json& d) {
    d["allowlist"] = Json::array({
        {{"name", "张三"}, {"kind", "contact"}, {"enabled", true}, {"aliases", {"老张"}}},
        {{"name", "项目群"}, {"kind", "group"}, {"enabled", true}},
        {{"name", "李四"}, {"kind", "contact"}, {"enabled", false}},
    });
    d["notification_keywords"] = {"预算"};
  });
  // Two events in different sessions, so the summary totals 2 and top_sessions lists each session
  // as a [name, count] pair.
  fixture.insert({recent_event("项目群", "韦青", "麻烦尽快确认预算"), voice_event()});
  const Json state = fixture.client().get("/api/state").json();

  EXPECT_THAT(keys_of(state),
              ElementsAre("config", "platform", "wechat_detection", "allowlist_contacts",
                          "allowlist", "summary", "built_in_chat", "agent_access", "local_ai_scan",
                          "setup", "compliance", "desktop"));
  EXPECT_THAT(
      keys_of(state["config"]),
      ElementsAre("watch_source", "notification_keywords", "notification_exclude_keywords",
                  "outgoing_reconcile_enabled", "outgoing_reconcile_seconds", "db_path", "app_name",
                  "data_root", "remote_access_protected", "ai_provider", "voice"));
  EXPECT_THAT(
      keys_of(state["config"]["ai_provider"]),
      ElementsAre("provider", "enabled", "model", "base_url", "api_key_env_name", "has_api_key"));
  EXPECT_THAT(keys_of(state["config"]["voice"]),
              ElementsAre("enabled", "auto_transcribe", "locale", "storage_dir", "inbox_dir"));
  EXPECT_EQ(state["config"]["watch_source"], "mock");
  EXPECT_EQ(state["config"]["db_path"], (fixture.root() / "runtime" / "bridge.db").string());
  EXPECT_EQ(state["config"]["remote_access_protected"], false);
  EXPECT_EQ(state["config"]["ai_provider"]["has_api_key"], false);
  EXPECT_EQ(state["wechat_detection"], state["platform"]["wechat_detection"]);
  // allowlist_contacts holds only enabled entries of kind contact, so the group and the disabled
  // 李四 are left out, while allowlist keeps all three entries in document order.
  EXPECT_EQ(state["allowlist_contacts"], Json::array({"张三"}));
  ASSERT_EQ(state["allowlist"].size(), 3u);
  EXPECT_THAT(keys_of(state["allowlist"][0]),
              ElementsAre("name", "kind", "enabled", "notify_enabled", "trigger_receive",
                          "trigger_send", "trigger_at_me", "aliases"));
  EXPECT_EQ(state["allowlist"][0]["aliases"], Json::array({"老张"}));
  EXPECT_EQ(state["summary"]["total_messages"], 2);
  EXPECT_EQ(state["summary"]["top_sessions"][0], Json::array({"项目群", 1}));
  EXPECT_THAT(keys_of(state["built_in_chat"]),
              ElementsAre("provider", "model", "enabled", "fallback_mode", "has_api_key", "notes"));
  EXPECT_EQ(state["built_in_chat"]["fallback_mode"], "local_summary");
  // The URL carries the fixture's real port, taken from the Host header as the next test shows.
  EXPECT_EQ(state["agent_access"]["localhost_url"],
            "http://127.0.0.1:" + std::to_string(fixture.port()) +
                "/api/agent/context?hours=72&limit=120");
  EXPECT_THAT(keys_of(state["local_ai_scan"]), ElementsAre("openclaw", "hermes"));
  EXPECT_EQ(state["setup"]["items"].size(), 6u);
  EXPECT_EQ(state["compliance"]["local_consent"]["accepted"], false);
  // Both paths are compared in canonical form, and a request from the test client counts as local.
  EXPECT_EQ(state["desktop"], Json({{"config_path", fs::canonical(fixture.config_path()).string()},
                                    {"config_dir", fs::canonical(fixture.root()).string()},
                                    {"is_local_request", true}}));
}

// Raw HTTP/1.0 requests let the Host header be set or left out: a port in Host is used, and with
// no Host the port is 8765.
TEST(StateEndpoint, AgentAccessTakesThePortFromTheHostHeader) {
  CompanionFixture fixture;
  const auto port_of = [&](const std::string& raw) {
    const Json state = fixture.client().exchange(raw)->json();
    return state["agent_access"]["localhost_url"].get<std::string>();
  };
  EXPECT_EQ(port_of("GET /api/state HTTP/1.0\r\nHost: 10.0.0.5:9000\r\n\r\n"),
            "http://127.0.0.1:9000/api/agent/context?hours=72&limit=120");
  EXPECT_EQ(port_of("GET /api/state HTTP/1.0\r\n\r\n"),
            "http://127.0.0.1:8765/api/agent/context?hours=72&limit=120");
}

// Secrets come back as eight asterisks, unknown members pass through, and a missing voice section
// is filled with defaults in the reply only; the stored document still lacks it, and the raw key
// appears nowhere in the body.
TEST(ConfigEndpoint, StoredDocumentWithDefaultVoiceAndSecretsHidden) {
  CompanionFixture fixture([](Json& d) {
    d.erase("voice");
    d["ai"]["api_key"] = "sk-live-123";
    d["remote_access"]["auth_token"] = "tok";
    d["custom"] = {{"kept", true}};
  });
  const Json reply = fixture.client().get("/api/config").json();
  EXPECT_THAT(keys_of(reply), ElementsAre("config", "platform", "local_ai_scan"));
  EXPECT_EQ(reply["config"]["ai"]["api_key"], "********");
  EXPECT_EQ(reply["config"]["remote_access"]["auth_token"], "********");
  EXPECT_EQ(reply["config"]["custom"]["kept"], true);
  EXPECT_EQ(reply["config"]["voice"]["locale"], "zh-CN");
  EXPECT_FALSE(fixture.stored_config().contains("voice"));
  EXPECT_EQ(fixture.client().get("/api/config").body.find("sk-live-123"), std::string::npos);
}

// The edited document is the masked one the server served, so its secrets are asterisks. Saving
// keeps the stored secrets where the values are masked, but otherwise replaces the whole document,
// which is why removing allowlist here removes it from the file.
TEST(ConfigSaveEndpoint, ReplacesTheDocumentAndKeepsHiddenSecrets) {
  CompanionFixture fixture([](Json& d) {
    d["ai"]["api_key"] = "sk-live-123";
    d["remote_access"]["auth_token"] = "tok";
  });
  Json edited = fixture.client().get("/api/config").json()["config"];
  edited["watch"]["poll_seconds"] = 9;
  edited.erase("allowlist");
  const HttpResponse saved =
      fixture.client().post("/api/config/save", Json({{"config", edited}}).dump());
  EXPECT_EQ(saved.status, 200);
  EXPECT_EQ(saved.body, R"({"ok": true})");
  const Json stored = fixture.stored_config();
  EXPECT_EQ(stored["watch"]["poll_seconds"], 9);
  EXPECT_FALSE(stored.contains("allowlist"));
  EXPECT_EQ(stored["ai"]["api_key"], "sk-live-123");
  EXPECT_EQ(stored["remote_access"]["auth_token"], "tok");

  // A real new key replaces the stored one and an empty token clears it. The auth status that
  // follows then reports no token required.
  edited["ai"]["api_key"] = "sk-new";
  edited["remote_access"]["auth_token"] = "";
  fixture.client().post("/api/config/save", Json({{"config", edited}}).dump());
  EXPECT_EQ(fixture.stored_config()["ai"]["api_key"], "sk-new");
  EXPECT_EQ(fixture.stored_config()["remote_access"]["auth_token"], "");
  // The next request works with the new document.
  EXPECT_EQ(fixture.client().get("/api/auth/status").body,
            R"({"required": false, "authorized": true})");
}

// Every refusal answers 400 with a fixed body, and afterwards the file's bytes must equal the
// bytes read before any request. A missing config, a list or text in its place, or a carriage
// return, line feed or tab in either secret is refused. For the secrets, the message names the
// field.
TEST(ConfigSaveEndpoint, RefusalsLeaveTheDocumentAlone) {
  CompanionFixture fixture;
  const std::string before = read_text(fixture.config_path());
  Json good = fixture.stored_config();
  Json with_newline = good;
  with_newline["ai"]["api_key"] = "sk-1\r\nX-Injected: 1";
  Json with_tab = good;
  with_tab["remote_access"]["auth_token"] = "a\tb";
  struct Case {
    const char* title;
    std::string body;
    const char* reply;
  };
  const Case kCases[] = {
      {"no config", "{}", R"({"ok": false, "error": "invalid_config"})"},
      {"config is a list", R"({"config": [1, 2]})", R"({"ok": false, "error": "invalid_config"})"},
      {"config is text", R"({"config": "x"})", R"({"ok": false, "error": "invalid_config"})"},
      {"line break in the key", Json({{"config", with_newline}}).dump(),
       R"({"ok": false, "error": "invalid_config", "message": "ai.api_key must not contain control characters"})"},
      {"tab in the token", Json({{"config", with_tab}}).dump(),
       R"({"ok": false, "error": "invalid_config", "message": "remote_access.auth_token must not contain control characters"})"},
  };
  for (const auto& c : kCases) {
    const HttpResponse response = fixture.client().post("/api/config/save", c.body);
    EXPECT_EQ(response.status, 400) << c.title;
    EXPECT_EQ(response.body, c.reply) << c.title;
  }
  EXPECT_EQ(read_text(fixture.config_path()), before);
}

// The oldest event, aged 60 * 48, is dropped by the default window but kept when hours=72. Only
// then does limit=-1, with no bound, return all three rows. The member order here differs from the
// agent context reply: source comes before raw_content.
TEST(EventsEndpoint, DetailedRowsNewestFirst) {
  CompanionFixture fixture;
  fixture.insert({recent_event("项目群", "韦青", "旧消息", 30), voice_event(),
                  recent_event("项目群", "韦青", "很久以前", 60 * 48)});
  const Json events = fixture.client().get("/api/events").json()["events"];
  ASSERT_EQ(events.size(), 2u);
  EXPECT_THAT(keys_of(events[0]),
              ElementsAre("id", "session_name", "session_kind", "sender_name", "sent_at", "content",
                          "source", "raw_content", "content_type", "media_path", "transcript",
                          "transcript_path", "transcript_status", "transcript_error"));
  EXPECT_EQ(events[0]["content"], "明天检查电梯");
  EXPECT_EQ(events[0]["raw_content"], "[语音]");
  EXPECT_EQ(events[0]["content_type"], "voice");
  EXPECT_EQ(events[1]["content"], "旧消息");
  EXPECT_EQ(fixture.client().get("/api/events?hours=72&limit=1").json()["events"].size(), 1u);
  // A negative limit sets no bound.
  EXPECT_EQ(fixture.client().get("/api/events?hours=72&limit=-1").json()["events"].size(), 3u);
}

// Snapshot rows are written straight into the store, and the snapshot listing returns only
// session_name, captured_at, source and text_path, leaving out the kind, text and image path.
TEST(ListEndpoints, SessionsAskAndSnapshots) {
  CompanionFixture fixture;
  fixture.insert({recent_event("项目群", "韦青", "预算表明天要交", 10),
                  recent_event("项目群", "韦青", "预算审核", 8), voice_event()});
  const ChatSnapshotRow snapshot{"项目群",        "group",      "2024-03-05T10:00:00", "正文",
                                 "ocr-chat-body", "/tmp/a.png", "/tmp/a.txt"};
  fixture.store().insert_chat_snapshots(std::span(&snapshot, 1));

  const Json sessions = fixture.client().get("/api/sessions").json()["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_THAT(keys_of(sessions[0]), ElementsAre("session_name", "message_count", "latest_at"));
  // 物业群 is listed first even though 项目群 has two messages, so the listing is not ordered by message
  // count.
  EXPECT_EQ(sessions[0]["session_name"], "物业群");
  EXPECT_EQ(sessions[1]["message_count"], 2);

  const Json answer =
      fixture.client().get("/api/ask?q=%E9%A2%84%E7%AE%97%E6%80%8E%E4%B9%88%E6%A0%B7").json();
  EXPECT_THAT(keys_of(answer), ElementsAre("title", "answer", "matched_count", "items"));
  // Two of the three stored messages match the percent-encoded question.
  EXPECT_EQ(answer["matched_count"], 2);

  EXPECT_EQ(fixture.client().get("/api/snapshots").body,
            R"({"snapshots": [{"session_name": "项目群", "captured_at": "2024-03-05T10:00:00", )"
            R"("source": "ocr-chat-body", "text_path": "/tmp/a.txt"}]})");
}

// The model's reply has spaces around it, which the endpoint trims. The reply's model name comes
// from the model's response, not from the configured m. A new session gets a 32-character id.
TEST(ChatEndpoints, ConversationWithAFakeModel) {
  FakeModelServer model(
      200, R"({"model":"fake-1","choices":[{"message":{"content":" 先交预算表。 "}}]})");
  CompanionFixture fixture([&](Json& d) {
    d["ai"] = {{"provider", "openai"},
               {"enabled", true},
               {"model", "m"},
               {"base_url", model.url("/v1/chat/completions")},
               {"api_key", "sk-test"}};
  });
  fixture.insert({recent_event("项目群", "韦青", "预算表明天要交")});

  const HttpResponse first =
      fixture.client().post("/api/chat", R"({"message": "  今天先做什么？ "})");
  EXPECT_EQ(first.status, 200);
  const Json reply = first.json();
  EXPECT_THAT(keys_of(reply), ElementsAre("session_id", "message", "ok", "mode", "model", "error"));
  EXPECT_EQ(reply["message"], "先交预算表。");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(reply["mode"], "chat");
  EXPECT_EQ(reply["model"], "fake-1");
  EXPECT_EQ(reply["error"], "");
  const std::string id = reply["session_id"];
  EXPECT_EQ(id.size(), 32u);
  ASSERT_EQ(model.requests().size(), 1u);
  EXPECT_THAT(model.requests()[0].body, HasSubstr("预算表明天要交"));

  // Sending the id back padded with spaces still resumes the same session, and the model's second
  // request carries the first user message as history.
  const Json second =
      fixture.client()
          .post("/api/chat", Json({{"session_id", " " + id + " "}, {"message", "然后呢"}}).dump())
          .json();
  EXPECT_EQ(second["session_id"], id);
  EXPECT_THAT(model.requests()[1].body, HasSubstr("今天先做什么？"));  // the history went along

  const Json history = fixture.client().get("/api/chat/history?session_id=" + id).json();
  EXPECT_THAT(keys_of(history), ElementsAre("session_id", "messages"));
  // History holds the user and assistant turns of both exchanges in order; after reset it is
  // empty.
  ASSERT_EQ(history["messages"].size(), 4u);
  EXPECT_THAT(keys_of(history["messages"][0]), ElementsAre("role", "content", "created_at"));
  EXPECT_EQ(history["messages"][0]["content"], "今天先做什么？");
  EXPECT_EQ(history["messages"][3]["role"], "assistant");

  EXPECT_EQ(fixture.client().post("/api/chat/reset", Json({{"session_id", id}}).dump()).body,
            R"({"ok": true, "session_id": ")" + id + "\"}");
  EXPECT_EQ(fixture.client().get("/api/chat/history?session_id=" + id).json()["messages"].size(),
            0u);
}

// A request without a message answers with fixed text and empty_message, without an error from the
// model, and still records that text as an assistant turn. A 500 from the model gives fallback
// mode, error http_500 and no details member, so history ends with three turns.
TEST(ChatEndpoints, EmptyMessageAndFailingModel) {
  FakeModelServer model(500, R"({"error":"down"})");
  CompanionFixture fixture([&](Json& d) {
    d["ai"] = {{"provider", "openai"},
               {"enabled", true},
               {"model", "m"},
               {"base_url", model.url("/v1")},
               {"api_key", "sk-test"}};
  });
  const Json empty = fixture.client().post("/api/chat", R"({"session_id": "s1"})").json();
  EXPECT_EQ(empty, Json({{"session_id", "s1"},
                         {"message", "还没收到内容。"},
                         {"ok", false},
                         {"mode", "chat"},
                         {"model", ""},
                         {"error", "empty_message"}}));
  const Json failed =
      fixture.client().post("/api/chat", R"({"session_id": "s1", "message": "预算"})").json();
  EXPECT_EQ(failed["ok"], false);
  EXPECT_EQ(failed["mode"], "fallback");
  EXPECT_EQ(failed["error"], "http_500");
  EXPECT_FALSE(failed.contains("details"));
  const Json turns = fixture.client().get("/api/chat/history?session_id=s1").json()["messages"];
  ASSERT_EQ(turns.size(), 3u);  // the fallback for the empty message, then both turns
  EXPECT_EQ(turns[0]["role"], "assistant");
  EXPECT_EQ(turns[0]["content"], "还没收到内容。");
  EXPECT_EQ(turns[1]["content"], "预算");

  // History without a session_id hands out a new, empty session each call, and reset without one
  // reports an empty id.
  const Json fresh_a = fixture.client().get("/api/chat/history").json();
  const Json fresh_b = fixture.client().get("/api/chat/history").json();
  EXPECT_NE(fresh_a["session_id"], fresh_b["session_id"]);
  EXPECT_EQ(fresh_a["messages"], Json::array());
  EXPECT_EQ(fixture.client().post("/api/chat/reset", "{}").body,
            R"({"ok": true, "session_id": ""})");
}

// An empty body still records acceptance with an empty accepted_at and the fixed scope. The stored
// record is replaced whole, so the old member disappears, and the state endpoint reads the new
// record back.
TEST(ComplianceEndpoint, StoresTheRecordAndStateReadsItBack) {
  CompanionFixture fixture([](Json& d) { d["local_consent"] = {{"accepted", false}, {"old", 1}}; });
  const HttpResponse empty = fixture.client().post("/api/compliance/accept", std::nullopt);
  EXPECT_EQ(
      empty.body,
      R"({"ok": true, "local_consent": {"accepted": true, "accepted_at": "", "scope": "authorized-local-work-messages"}})");
  fixture.client().post("/api/compliance/accept",
                        R"({"accepted_at": "2024-03-05T10:00:00+08:00"})");
  EXPECT_EQ(fixture.stored_config()["local_consent"],
            Json({{"accepted", true},
                  {"accepted_at", "2024-03-05T10:00:00+08:00"},
                  {"scope", "authorized-local-work-messages"}}));
  const Json compliance = fixture.client().get("/api/state").json()["compliance"];
  EXPECT_EQ(compliance["local_consent"]["accepted"], true);
  EXPECT_EQ(compliance["local_consent"]["accepted_at"], "2024-03-05T10:00:00+08:00");
}

// Three saves and three consents run on six threads at once. The stored file must still parse as a
// whole document, and a consent posted afterwards must still land in it.
TEST(DocumentWriters, ConsentAndSavesDoNotLoseEachOther) {
  CompanionFixture fixture;
  Json document = fixture.stored_config();
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&, i] {
      if (i % 2)
        fixture.client().post("/api/compliance/accept", R"({"accepted_at": "t"})");
      else
        fixture.client().post("/api/config/save", Json({{"config", document}}).dump());
    });
  for (auto& thread : threads) thread.join();
  const Json stored = fixture.stored_config();  // whole, and still a document
  EXPECT_EQ(stored["watch"]["source"], "mock");
  fixture.client().post("/api/compliance/accept", R"({"accepted_at": "last"})");
  EXPECT_EQ(fixture.stored_config()["local_consent"]["accepted_at"], "last");
}

// A shell script named open in KESTRUNE_TOOL_DIR writes its argument count and first argument to a
// log. The reply names the canonical folder, but the opener may finish later, so the test polls up
// to 200 × 25 ms (5 s) for the log, then waits 50 ms more for the write to complete.
TEST(OpenConfigDirEndpoint, LocalCallersOpenTheFolder) {
  CompanionFixture fixture;
  const fs::path log = fixture.root() / "opened.txt";
  write_text(fixture.root() / "tools" / "open",
             "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + log.string() + "'\n");
  fs::permissions(fixture.root() / "tools" / "open", fs::perms::owner_all);
  ScopedEnv tools("KESTRUNE_TOOL_DIR", (fixture.root() / "tools").string());
  const HttpResponse response = fixture.client().post("/api/desktop/open-config-dir", std::nullopt);
  const std::string folder = fs::canonical(fixture.root()).string();
  EXPECT_EQ(response.body, R"({"ok": true, "path": ")" + folder + "\"}");
  for (int i = 0; i < 200 && !fs::exists(log); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(fs::exists(log)) << "the opener was not started";
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // "1|" followed by the folder means the opener got exactly one argument, and that argument was
  // the canonical config folder.
  EXPECT_EQ(read_text(log), "1|" + folder);
}

}  // namespace
}  // namespace kestrune
