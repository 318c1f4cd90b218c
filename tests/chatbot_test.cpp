#include "chatbot.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "analysis.hpp"
#include "gcc_workarounds.hpp"
#include "support/fake_model_server.hpp"
#include "support/test_support.hpp"
#include "text.hpp"

namespace kestrune {
namespace {

using kestrune::testing::FakeModelServer;
using kestrune::testing::read_text;
using kestrune::testing::RecordedRequest;
using kestrune::testing::ScopedEnv;
using kestrune::testing::TempDir;
using kestrune::testing::write_text;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kKey = "sk-test-secret-4f2a";

std::vector<EventRow> sample_rows() {
  return {
      {"项目群", "韦青", "2099-01-01T10:00:00", "明天需要提交预算表"},
      {"物业群", "张三", "2024-03-04T09:00:00", "麻烦核实电梯维保"},
  };
}

AIProviderConfig openai_config(const std::string& base_url) {
  return {.provider = "deepseek", .model = "test-model", .base_url = base_url, .api_key = kKey};
}

std::vector<std::string> keys_of(const Json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

TEST(NormalizeProvider, AcceptedNamesAndOthers) {
  struct Case {
    std::optional<std::string_view> name;
    const char* expected;
  };
  const Case kCases[] = {
      {"deepseek", "deepseek"},
      {"  Tongyi ", "qwen"},
      {"QWEN", "qwen"},
      {"OpenAI", "openai-compatible"},
      {"openai_compatible", "openai-compatible"},
      {"Generic", "openai-compatible"},
      {"openai-compatible", "openai-compatible"},
      {"\u3000Ollama", "ollama"},
      {" Claude ", "claude"},
      {std::nullopt, "deepseek"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(normalize_provider(c.name), c.expected) << c.name.value_or("(absent)");
}

TEST(ResolveApiKey, SearchOrder) {
  struct Case {
    const char* title;
    AIProviderConfig config;
    const char* expected;
  };
  ScopedEnv deepseek("DEEPSEEK_API_KEY", " ds-env ");
  ScopedEnv dashscope("DASHSCOPE_API_KEY", "dash-env");
  ScopedEnv qwen("QWEN_API_KEY", "qwen-env");
  ScopedEnv custom("KESTRUNE_TEST_KEY", " custom-env ");
  ScopedEnv unset("KESTRUNE_TEST_UNSET_KEY", std::nullopt);
  const Case kCases[] = {
      {"configured key first",
       {.provider = "deepseek", .api_key = "  typed  ", .api_key_env_name = "KESTRUNE_TEST_KEY"},
       "typed"},
      {"named variable",
       {.provider = "deepseek", .api_key_env_name = " KESTRUNE_TEST_KEY "},
       "custom-env"},
      {"unset named variable ends the search",
       {.provider = "deepseek", .api_key_env_name = "KESTRUNE_TEST_UNSET_KEY"},
       ""},
      {"deepseek variable", {.provider = "deepseek"}, "ds-env"},
      {"dashscope before qwen", {.provider = "Tongyi"}, "dash-env"},
      {"openai-compatible has no usual variable", {.provider = "openai"}, ""},
      {"ollama has no usual variable", {.provider = "ollama"}, ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(resolve_api_key(c.config), c.expected) << c.title;

  ScopedEnv blank_dashscope("DASHSCOPE_API_KEY", "  ");
  EXPECT_EQ(resolve_api_key({.provider = "qwen"}), "qwen-env");
}

TEST(SystemPrompt, WithoutRows) {
  EXPECT_EQ(_build_system_prompt({}),
            "你是用户的中文工作助手，语气自然、耐心、像真人对话。不要把回答写成僵硬的检索结果；"
            "要结合上下文正常交流。当用户问最近工作、待办、谁在催、某人说了什么时，"
            "优先依据下面的本地微信工作数据。如果数据不足以确定，就直接说明你是在根据现有片段推测。"
            "回答尽量简洁、具体，必要时可以先给结论，再补两三条依据。\n\n"
            "最近24-72小时工作摘要：\n- 总消息数：0\n- 待处理事项：\n  暂无明显待办\n"
            "- 最近提醒：\n  暂无明显催办\n- 最近消息片段：\n  暂无\n");
}

TEST(SystemPrompt, WithRowsCutsListsAndLines) {
  std::vector<EventRow> rows;
  for (int i = 0; i < 20; ++i)
    rows.push_back(
        {"群", "人" + std::to_string(i), "2099-01-01T10:00:00", "麻烦确认" + std::to_string(i)});
  const std::string prompt = _build_system_prompt(rows);
  std::string expected_tail = "最近24-72小时工作摘要：\n- 总消息数：20\n- 待处理事项：\n";
  for (int i = 0; i < 8; ++i) {
    if (i > 0) expected_tail += "\n";
    expected_tail +=
        "  人" + std::to_string(i) + " 在 2099-01-01T10:00:00 提到：麻烦确认" + std::to_string(i);
  }
  expected_tail += "\n- 最近提醒：\n";
  for (int i = 0; i < 8; ++i) {
    if (i > 0) expected_tail += "\n";
    expected_tail += "  人" + std::to_string(i) + ": 麻烦确认" + std::to_string(i);
  }
  expected_tail += "\n- 最近消息片段：\n";
  for (int i = 0; i < 18; ++i) {
    if (i > 0) expected_tail += "\n";
    expected_tail +=
        "- [2099-01-01T10:00:00] 群 | 人" + std::to_string(i) + ": 麻烦确认" + std::to_string(i);
  }
  expected_tail += "\n";
  ASSERT_GE(prompt.size(), expected_tail.size());
  EXPECT_EQ(prompt.substr(prompt.size() - expected_tail.size()), expected_tail);
  EXPECT_EQ(prompt.find("\n\n最近24-72小时工作摘要："), prompt.size() - expected_tail.size() - 2);
}

TEST(BuildMessages, KeepsUsableTurnsAmongTheLastTwelve) {
  std::vector<ChatMessage> history;
  for (int i = 0; i < 3; ++i) history.push_back({"user", "old " + std::to_string(i), ""});
  history.push_back({"system", "ignore me", ""});
  history.push_back({"assistant", " \u3000", ""});
  history.push_back({"tool", "not a chat turn", ""});
  for (int i = 0; i < 9; ++i)
    history.push_back({i % 2 ? "assistant" : "user", " turn " + std::to_string(i), ""});

  const Json messages = _build_messages("  下一步？ ", {}, history);
  ASSERT_EQ(messages.size(), 11u);
  EXPECT_EQ(messages[0]["role"], "system");
  EXPECT_EQ(messages[0]["content"], _build_system_prompt({}));
  EXPECT_EQ(keys_of(messages[1]), (std::vector<std::string>{"role", "content"}));
  for (int i = 0; i < 9; ++i) {
    EXPECT_EQ(messages[1 + i]["role"], i % 2 ? "assistant" : "user");
    EXPECT_EQ(messages[1 + i]["content"], " turn " + std::to_string(i));  // unchanged, not trimmed
  }
  EXPECT_EQ(messages[10], (Json{{"role", "user"}, {"content", "下一步？"}}));
}

TEST(ChatOverHttp, OpenAICompatibleRequestAndAnswer) {
  FakeModelServer server(200, R"({"model":"served-model","choices":[{"message":)"
                              R"({"role":"assistant","content":"  先处理预算表。 "}}]})");
  const std::vector<EventRow> rows = sample_rows();
  std::vector<ChatMessage> history = {{"user", "之前的问题", "2024-03-05T10:00:00"},
                                      {"system", "x", ""},
                                      {"assistant", "之前的回答", "2024-03-05T10:00:01"}};
  const ChatResult result = chat_with_context(openai_config(server.url("/v1/chat/completions")),
                                              " 今天先做什么？ ", rows, history);

  EXPECT_TRUE(result.ok);
  EXPECT_EQ(
      result.to_json(),
      (Json{
          {"ok", true}, {"reply", "先处理预算表。"}, {"mode", "chat"}, {"model", "served-model"}}));
  EXPECT_EQ(keys_of(result.to_json()), (std::vector<std::string>{"ok", "reply", "mode", "model"}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const RecordedRequest& sent = requests[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.url, "/v1/chat/completions");
  EXPECT_EQ(sent.authorization, std::string("Bearer ") + kKey);
  EXPECT_EQ(sent.content_type, "application/json");
  EXPECT_THAT(sent.body, HasSubstr("今天先做什么？"));  // sent as UTF-8, not \u escapes
  const Json body = Json::parse(sent.body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "temperature", "messages"}));
  EXPECT_EQ(body["model"], "test-model");
  EXPECT_DOUBLE_EQ(body["temperature"].get<double>(), 0.4);
  EXPECT_EQ(body["messages"], _build_messages("今天先做什么？", rows, history));
  EXPECT_EQ(body["messages"].size(), 4u);
}

TEST(ChatOverHttp, ModelIsTheAnsweredOneElseTheRequestedOne) {
  struct Case {
    const char* answered;
    const char* expected;
  };
  const Case kCases[] = {
      {R"("model":"",)", "test-model"},
      {"", "test-model"},
      {R"("model":null,)", "test-model"},
      {R"("model":" served ",)", " served "},  // reported as the service names it
  };
  for (const auto& c : kCases) {
    FakeModelServer server(
        200, std::string("{") + c.answered + R"("choices":[{"message":{"content":"好"}}]})");
    const ChatResult result =
        chat_with_context(openai_config(server.url("/c")), "问", sample_rows(), {});
    EXPECT_TRUE(result.ok) << c.answered;
    EXPECT_EQ(result.model, c.expected) << c.answered;
  }
}

TEST(ChatOverHttp, OllamaRequestSendsNoKey) {
  FakeModelServer server(200, R"({"message":{"role":"assistant","content":"\n收到 \n"}})");
  const AIProviderConfig config{.provider = " Ollama ",
                                .model = " llama3 ",
                                .base_url = " " + server.url("/api/chat") + " ",
                                .api_key = kKey};
  const ChatResult result = chat_with_context(config, "你好", {}, {});
  EXPECT_EQ(result.to_json(),
            (Json{{"ok", true}, {"reply", "收到"}, {"mode", "chat"}, {"model", "llama3"}}));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].authorization, std::nullopt);
  EXPECT_EQ(requests[0].content_type, "application/json");
  const Json body = Json::parse(requests[0].body);
  EXPECT_EQ(keys_of(body), (std::vector<std::string>{"model", "stream", "messages"}));
  EXPECT_EQ(body["model"], "llama3");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["messages"], _build_messages("你好", {}, {}));
}

TEST(ChatOverHttp, ServiceFailuresFallBackToTheLocalAnswer) {
  const std::string long_body = std::string("echo: Bearer ") + kKey + " " + std::string(600, 'x');
  struct Case {
    const char* title;
    bool ollama;
    unsigned status;
    std::string body;
    const char* error;
    std::optional<std::string> details;
  };
  const Case kCases[] = {
      {"401 with a long body", false, 401, long_body, "http_401",
       "echo: Bearer [redacted] " + std::string(500 - 24, 'x')},
      {"500 with undecodable bytes", false, 500, "bad \xff\xfe bytes \xe4\xb8", "http_500",
       "bad  bytes "},
      {"not JSON", false, 200, "<html>oops</html>", "request_failed", std::nullopt},
      {"JSON that is not UTF-8", false, 200, "{\"choices\": \"\xff\"}", "request_failed",
       std::nullopt},
      {"no choices", false, 200, R"({"id":"x"})", "empty_response", std::nullopt},
      {"empty choices", false, 200, R"({"choices":[]})", "empty_response", std::nullopt},
      {"not an object", false, 200, R"([1, 2])", "empty_response", std::nullopt},
      {"blank content", false, 200, R"({"choices":[{"message":{"content":" \n "}}]})",
       "blank_reply", std::nullopt},
      {"content missing", false, 200, R"({"choices":[{"message":{}}]})", "blank_reply",
       std::nullopt},
      {"content not text", false, 200, R"({"choices":[{"message":{"content":7}}]})", "blank_reply",
       std::nullopt},
      {"ollama without message", true, 200, R"({"done":true})", "blank_reply", std::nullopt},
      {"ollama 404", true, 404, R"({"error":"model not found"})", "http_404",
       R"({"error":"model not found"})"},
  };
  const std::vector<EventRow> rows = sample_rows();
  const std::string fallback_answer = answer_question("预算呢", rows).answer;
  for (const auto& c : kCases) {
    FakeModelServer server(c.status, c.body);
    AIProviderConfig config = openai_config(server.url("/chat"));
    if (c.ollama) config.provider = "ollama";
    const ChatResult result = chat_with_context(config, "预算呢", rows, {});
    EXPECT_FALSE(result.ok) << c.title;
    EXPECT_EQ(result.mode, "fallback") << c.title;
    EXPECT_EQ(result.reply, fallback_answer) << c.title;
    EXPECT_EQ(result.error, c.error) << c.title;
    EXPECT_EQ(result.model, std::nullopt) << c.title;
    if (c.details) {
      EXPECT_EQ(result.details, c.details) << c.title;
    } else if (*result.error == "request_failed") {
      EXPECT_FALSE(result.details.value_or("").empty()) << c.title;
    } else {
      EXPECT_EQ(result.details, std::nullopt) << c.title;
    }
    EXPECT_THAT(result.to_json().dump(), Not(HasSubstr(kKey))) << c.title;
    EXPECT_EQ(server.requests().size(), 1u) << c.title;
  }
}

TEST(ChatOverHttp, HttpErrorDetailsAreFiveHundredCharacters) {
  std::string body;
  for (int i = 0; i < 300; ++i) body += "未授权";
  FakeModelServer server(401, body);
  const ChatResult result = chat_with_context(openai_config(server.url("/c")), "问", {}, {});
  EXPECT_EQ(result.error, "http_401");
  ASSERT_TRUE(result.details);
  EXPECT_EQ(text::length(*result.details), 500u);
  EXPECT_EQ(result.details->substr(0, 9), "未授权");
}

TEST(ChatOverHttp, UnreachableAndSlowServicesAreRequestFailures) {
  std::string dead_url;
  {
    FakeModelServer gone(200, "{}");
    dead_url = gone.url("/chat");
  }
  const ChatResult unreachable = chat_with_context(openai_config(dead_url), "问", {}, {});
  EXPECT_EQ(unreachable.error, "request_failed");
  EXPECT_EQ(unreachable.mode, "fallback");
  EXPECT_FALSE(unreachable.details.value_or("").empty());

  FakeModelServer slow(200, R"({"message":{"content":"late"}})", std::chrono::milliseconds(1500));
  AIProviderConfig config = openai_config(slow.url("/api/chat"));
  config.provider = "ollama";
  const auto started = std::chrono::steady_clock::now();
  const ChatResult timed_out =
      chat_with_context(config, "问", {}, {},
                        {.openai_compatible = std::chrono::milliseconds(5000),
                         .ollama = std::chrono::milliseconds(200)});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1200));
  EXPECT_EQ(timed_out.error, "request_failed");
  EXPECT_EQ(timed_out.reply, answer_question("问", {}).answer);
}

TEST(ChatWithoutService, EarlyFailuresSendNothing) {
  FakeModelServer server(200, R"({"choices":[{"message":{"content":"should not be asked"}}]})");
  ScopedEnv deepseek_key("DEEPSEEK_API_KEY", "ds-env");
  ScopedEnv unset("KESTRUNE_TEST_UNSET_KEY", std::nullopt);
  const std::vector<EventRow> rows = sample_rows();
  const std::string fallback_answer = answer_question("预算呢", rows).answer;
  struct Case {
    const char* title;
    AIProviderConfig config;
    const char* error;
  };
  const std::string url = server.url("/chat");
  const Case kCases[] = {
      {"disabled",
       {.provider = "deepseek", .enabled = false, .base_url = url, .api_key = kKey},
       "provider_disabled"},
      {"unsupported",
       {.provider = "claude", .base_url = url, .api_key = kKey},
       "unsupported_provider"},
      {"unset named key variable",
       {.provider = "deepseek", .base_url = url, .api_key_env_name = "KESTRUNE_TEST_UNSET_KEY"},
       "missing_api_key"},
      {"openai-compatible without a key",
       {.provider = "openai", .base_url = url},
       "missing_api_key"},
      {"openai-compatible without an endpoint",
       {.provider = "openai", .api_key = kKey},
       "request_failed"},
      {"endpoint that is not a web URL",
       {.provider = "openai", .base_url = "file:///etc/passwd", .api_key = kKey},
       "request_failed"},
  };
  for (const auto& c : kCases) {
    const ChatResult result = chat_with_context(c.config, "预算呢", rows, {});
    EXPECT_FALSE(result.ok) << c.title;
    EXPECT_EQ(result.error, c.error) << c.title;
    EXPECT_EQ(result.mode, "fallback") << c.title;
    EXPECT_EQ(result.reply, fallback_answer) << c.title;
  }
  EXPECT_TRUE(server.requests().empty());

  const ChatResult empty = chat_with_context(openai_config(url), " \u3000\n", rows, {});
  EXPECT_EQ(empty.to_json(),
            (Json{{"ok", false}, {"reply", "还没收到内容。"}, {"error", "empty_message"}}));
  EXPECT_TRUE(server.requests().empty());
}

TEST(ChatSessionStore, AppendsKeepsTwentyFourAndResets) {
  TempDir dir;
  const auto path = dir / "runtime/nested/chat_sessions.json";
  ChatSessionStore store(path);
  EXPECT_TRUE(std::filesystem::is_directory(path.parent_path()));
  EXPECT_TRUE(store.history("none").empty());
  EXPECT_EQ(read_text(path), "{}");

  for (int i = 0; i < 25; ++i)
    store.append("a", i % 2 ? "assistant" : "user", "第" + std::to_string(i) + "轮");
  store.append("b", "user", "你好");
  const auto turns = store.history("a");
  ASSERT_EQ(turns.size(), 24u);
  EXPECT_EQ(turns.front().content, "第1轮");
  EXPECT_EQ(turns.back().content, "第24轮");
  EXPECT_EQ(turns.front().role, "assistant");
  EXPECT_TRUE(_parse_dt(turns.back().created_at).has_value()) << turns.back().created_at;

  const std::string text = read_text(path);
  EXPECT_THAT(text, HasSubstr("\n  \"b\": [\n    {\n      \"role\": \"user\",\n"
                              "      \"content\": \"你好\",\n"));
  const Json stored = Json::parse(text);
  EXPECT_EQ(keys_of(stored), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(keys_of(stored["b"][0]), (std::vector<std::string>{"role", "content", "created_at"}));

  ChatSessionStore(path).reset("missing");
  EXPECT_EQ(ChatSessionStore(path).history("b").size(), 1u);
  store.reset("a");
  EXPECT_TRUE(store.history("a").empty());
  EXPECT_EQ(store.history("b")[0].content, "你好");
}

TEST(ChatSessionStore, DamagedFileReadsAsEmptyAndIsReplaced) {
  TempDir dir;
  const auto path = dir / "chat_sessions.json";
  for (const char* damaged : {"{not json", "[1, 2]", "\"text\""}) {
    write_text(path, damaged);
    ChatSessionStore store(path);
    EXPECT_TRUE(store.history("a").empty()) << damaged;
    store.append("a", "user", "hi");
    EXPECT_EQ(store.history("a").size(), 1u) << damaged;
    EXPECT_TRUE(Json::parse(read_text(path)).is_object()) << damaged;
  }
  write_text(path, R"({"a": "not a list", "b": [1, {"role": "user", "content": 5}]})");
  ChatSessionStore store(path);
  EXPECT_TRUE(store.history("a").empty());
  EXPECT_EQ(store.history("b"), (std::vector<ChatMessage>{{"user", "", ""}}));
  store.append("a", "user", "again");
  EXPECT_EQ(store.history("a").size(), 1u);
}

TEST(ChatSessionStore, ConcurrentAppendsLoseNoTurn) {
  TempDir dir;
  const auto path = dir / "chat_sessions.json";
  constexpr int kThreads = 6;
  constexpr int kTurns = 20;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTurns; ++i) {
        // A new store object per turn, as each request thread makes its own.
        KESTRUNE_GCC_BUG_105329_BEGIN
        ChatSessionStore(path).append("s" + std::to_string(t), "user", std::to_string(i));
        KESTRUNE_GCC_BUG_105329_END
      }
    });
  for (auto& thread : threads) thread.join();

  ChatSessionStore store(dir.path() / "." / "chat_sessions.json");
  for (int t = 0; t < kThreads; ++t) {
    KESTRUNE_GCC_BUG_105329_BEGIN
    const auto turns = store.history("s" + std::to_string(t));
    KESTRUNE_GCC_BUG_105329_END
    ASSERT_EQ(turns.size(), static_cast<std::size_t>(kTurns)) << t;
    for (int i = 0; i < kTurns; ++i) EXPECT_EQ(turns[i].content, std::to_string(i));
  }
}

TEST(ChatSessionStore, SessionIdsAreRandomVersionFourUuids) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string id = ChatSessionStore::create_session_id();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_EQ(id[12], '4') << id;
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace kestrune
