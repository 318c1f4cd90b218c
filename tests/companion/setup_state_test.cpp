/*
 * Checks the setup checklist built from a BridgeConfig and a platform detection record, and the
 * consent and notice state read from a config document. _build_setup_state gives six items in
 * fixed order, each with status complete, warning or attention. In every case here an attention
 * item sets needs_attention and switches recommended_tab from events to settings, while warnings
 * do neither. Tests start from ready_config and apply one change per case, so only the targeted
 * item should move.
 */
#include "companion/setup_state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {

using kestrune::testing::ScopedEnv;
using kestrune::testing::TempDir;

// Builds the record shape _build_setup_state reads: whether the notification database is
// supported, the recommended sources in order, and the two detection flags.
Json platform(const std::vector<std::string>& recommended, bool notification_db, bool app,
              bool data) {
  return {{"supports_notification_db", notification_db},
          {"recommended_sources", recommended},
          {"wechat_detection", {{"app_installed", app}, {"data_root_exists", data}}}};
}

// kMac supports the notification database and finds the app but not its data folder. kLinux
// supports neither and recommends mock, so its wechat item is always attention.
const Json kMac = platform({"notification-db", "ocr", "accessibility"}, true, true, false);
const Json kLinux = platform({"ocr", "mock"}, false, false, false);

// On kMac this config completes every item: its source is supported there, one group is
// allowlisted, a keyword and a remote token are set, and the AI provider has a model and an inline
// key.
BridgeConfig ready_config() {
  BridgeConfig config;
  config.source = "notification-db";
  config.allowlist = {{.name = "项目群", .kind = "group"}};
  config.notification_keywords = {"预算"};
  config.remote_access_token = "t";
  config.ai_provider = {.provider = "deepseek", .model = "deepseek-chat", .api_key = "k"};
  return config;
}

// Maps each item key to its status so a case can look items up by key. operator[] yields empty
// text for a missing key, which then fails the comparison.
std::map<std::string, std::string> statuses(const SetupState& state) {
  std::map<std::string, std::string> out;
  for (const SetupItem& item : state.items) out[item.key] = item.status;
  return out;
}

// Pins exact description wording. The wechat item is complete although the data folder is not
// found, so the app being found is enough.
TEST(SetupState, AllCompleteAndTheExactTexts) {
  const SetupState state = _build_setup_state(ready_config(), kMac);
  const Json json = state.to_json();
  EXPECT_EQ(json["items"][0], Json({{"key", "wechat"},
                                    {"title", "识别本机微信环境"},
                                    {"status", "complete"},
                                    {"description", "应用识别：已找到； 数据目录：未找到。"},
                                    {"action", "自动填写微信设置"}}));
  // Recommended sources are listed comma-separated in platform order.
  EXPECT_EQ(json["items"][1]["description"],
            "当前监听源：notification-db。 当前平台建议：notification-db, ocr, accessibility。");
  EXPECT_EQ(json["items"][3]["description"], "当前引擎：deepseek。 已检测到可用密钥。");
  // The order does not depend on which items need work; the index lookups above rely on it.
  std::vector<std::string> keys;
  for (const Json& item : json["items"]) keys.push_back(item["key"]);
  EXPECT_THAT(keys,
              ::testing::ElementsAre("wechat", "capture", "allowlist", "ai", "keywords", "remote"));
  EXPECT_EQ(json["needs_attention"], false);
  EXPECT_EQ(json["recommended_tab"], "events");
  EXPECT_EQ(json["headline"], "先完成这几步，你的本地工作助理就能开始稳定工作。");
}

TEST(SetupState, StatusRules) {
  // The variable that one case names as its key source is unset here, so no real environment value
  // can supply a key.
  ScopedEnv no_key("KESTRUNE_TEST_UNSET", std::nullopt);
  struct Case {
    const char* title;
    std::function<void(BridgeConfig&)> change;
    Json platform;
    const char* key;
    const char* status;
    bool needs_attention;
  };
  // A missing keyword list or remote token only warns. The ai item needs attention when disabled,
  // when a keyed provider has neither an inline key nor one in its env variable, or when the
  // "openai" provider lacks base_url; "ollama" needs no key. A mock source is attention where it
  // is not recommended and complete where it is. On kLinux, needs_attention is still true because
  // wechat fails. notification-db is complete whenever supported, even if not recommended.
  const Case kCases[] = {
      {"keywords only warn", [](BridgeConfig& c) { c.notification_keywords.clear(); }, kMac,
       "keywords", "warning", false},
      {"remote only warns", [](BridgeConfig& c) { c.remote_access_token.clear(); }, kMac, "remote",
       "warning", false},
      {"disabled AI with a key", [](BridgeConfig& c) { c.ai_provider.enabled = false; }, kMac, "ai",
       "attention", true},
      {"ollama needs no key",
       [](BridgeConfig& c) { c.ai_provider = {.provider = "ollama", .model = "qwen2"}; }, kMac,
       "ai", "complete", false},
      {"deepseek without a key",
       [](BridgeConfig& c) {
         // Clearing the inline key is not enough alone: the key may also come from the variable
         // named by api_key_env_name, which is unset.
         c.ai_provider.api_key.clear();
         c.ai_provider.api_key_env_name = "KESTRUNE_TEST_UNSET";
       },
       kMac, "ai", "attention", true},
      {"openai without base_url",
       [](BridgeConfig& c) {
         c.ai_provider = {.provider = "openai", .model = "m", .api_key = "k"};
       },
       kMac, "ai", "attention", true},
      {"openai with base_url",
       [](BridgeConfig& c) {
         c.ai_provider = {
             .provider = "openai", .model = "m", .base_url = "http://x", .api_key = "k"};
       },
       kMac, "ai", "complete", false},
      {"mock on macOS", [](BridgeConfig& c) { c.source = "mock"; }, kMac, "capture", "attention",
       true},
      {"mock on Linux", [](BridgeConfig& c) { c.source = "mock"; }, kLinux, "capture", "complete",
       true},
      {"notification-db supported though not recommended", [](BridgeConfig&) {},
       platform({}, true, true, true), "capture", "complete", false},
      {"no WeChat", [](BridgeConfig&) {}, platform({"notification-db"}, true, false, false),
       "wechat", "attention", true},
      {"disabled allowlist", [](BridgeConfig& c) { c.allowlist[0].enabled = false; }, kMac,
       "allowlist", "attention", true},
  };
  // Each case starts from a fresh ready config so only its own change applies, and recommended_tab
  // must follow needs_attention every time.
  for (const auto& c : kCases) {
    BridgeConfig config = ready_config();
    c.change(config);
    const SetupState state = _build_setup_state(config, c.platform);
    EXPECT_EQ(statuses(state)[c.key], c.status) << c.title;
    EXPECT_EQ(state.needs_attention, c.needs_attention) << c.title;
    EXPECT_EQ(state.recommended_tab, c.needs_attention ? "settings" : "events") << c.title;
  }
}

// Both detection flags show as not found, and an empty recommendation list is written as a
// placeholder word. An engine without any key gets the longer text about falling back. The
// provider name is shown as configured, capitals included.
TEST(SetupState, DescriptionsForMissingPieces) {
  BridgeConfig config = ready_config();
  config.ai_provider = {.provider = "Ollama", .model = "qwen2"};
  const SetupState state = _build_setup_state(config, platform({}, false, false, false));
  EXPECT_EQ(state.items[0].description, "应用识别：未找到； 数据目录：未找到。");
  EXPECT_EQ(state.items[1].description, "当前监听源：notification-db。 当前平台建议：无。");
  EXPECT_EQ(state.items[3].description,
            "当前引擎：Ollama。 当前没有检测到可用密钥，将自动退回本地摘要回答。");
  // A platform record without detection counts as nothing found.
  EXPECT_EQ(_build_setup_state(config, Json::object()).items[0].status, "attention");
}

// Reads local_consent with defaults: absent or non-object gives not accepted, an empty stamp and
// the default scope. accepted follows JSON truth, so 1 and the text "no" count as accepted while
// empty text does not. Stamp and scope are trimmed, and a numeric stamp becomes its text.
TEST(ComplianceState, ConsentRecordAsReadWithDefaults) {
  struct Case {
    const char* title;
    Json consent;  // null: no member
    Json expected;
  };
  const Case kCases[] = {
      {"absent",
       Json(),
       {{"accepted", false}, {"accepted_at", ""}, {"scope", "authorized-local-work-messages"}}},
      {"not an object",
       "yes",
       {{"accepted", false}, {"accepted_at", ""}, {"scope", "authorized-local-work-messages"}}},
      {"stored",
       {{"accepted", 1}, {"accepted_at", " 2024-03-05 "}, {"scope", " mine "}},
       {{"accepted", true}, {"accepted_at", "2024-03-05"}, {"scope", "mine"}}},
      {"text flag and number stamp",
       {{"accepted", "no"}, {"accepted_at", 1700000000}},
       {{"accepted", true},
        {"accepted_at", "1700000000"},
        {"scope", "authorized-local-work-messages"}}},
      {"empty text is not set",
       {{"accepted", ""}, {"accepted_at", nullptr}},
       {{"accepted", false}, {"accepted_at", ""}, {"scope", "authorized-local-work-messages"}}},
  };
  // A null consent in the table means the member is left out, so the document holds only the watch
  // section.
  for (const auto& c : kCases) {
    Json document = {{"watch", {{"source", "mock"}}}};
    if (!c.consent.is_null()) document["local_consent"] = c.consent;
    EXPECT_EQ(_read_consent_record(document).to_json(), c.expected) << c.title;
  }
}

// Saves a default document with consent added, then reads the state by path. The notice copy has a
// fixed title, a body containing the program name and exactly three items. A missing file throws,
// unlike a missing consent member, which only takes defaults.
TEST(ComplianceState, ReadsTheDocumentAndCarriesTheNotice) {
  TempDir dir;
  Json document = build_default_config_document(WeChatBootstrap{"mock", ""});
  document["local_consent"] = {{"accepted", true}, {"accepted_at", "t"}};
  _atomic_write_json(dir / "bridge.config.json", document);
  const Json state = _build_compliance_state((dir / "bridge.config.json").string()).to_json();
  EXPECT_EQ(state["local_consent"]["accepted_at"], "t");
  EXPECT_EQ(state["copy"]["title"], "本地授权确认");
  EXPECT_THAT(state["copy"]["body"].get<std::string>(), ::testing::HasSubstr("Kestrune"));
  ASSERT_EQ(state["copy"]["items"].size(), 3u);
  EXPECT_EQ(state["copy"]["items"][0], "仅处理你本人或你的组织有权处理的工作沟通内容");
  EXPECT_EQ(state["copy"]["items"][1], "消息接入能力属于高级接入，由你主动开启和维护");
  EXPECT_THROW(_build_compliance_state((dir / "missing.json").string()), std::exception);
}

}  // namespace
}  // namespace kestrune
