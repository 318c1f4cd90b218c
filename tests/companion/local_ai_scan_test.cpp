/*
 * Checks the local AI tool scan: model names are normalised and image models dropped, two
 * home-folder readers turn a JSON and a YAML config into an installed flag, a current model and a
 * list of options, and the combined scan reads the folder named by HOME. Each discovery test
 * builds a throwaway home with TempDir, writes the config with write_text and compares the whole
 * to_json() record or single fields. That way a missing file, a broken file and a well-formed file
 * each show their own result shape.
 */
#include "companion/local_ai_scan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.hpp"

namespace kestrune {
namespace {

using kestrune::testing::ScopedEnv;
using kestrune::testing::TempDir;
using kestrune::testing::write_text;

// Text is trimmed, and a name containing "wanx" or "image" in any letter case becomes empty.
// Numbers turn into their text (3.5 gives "3.5", 42 gives "42"), while booleans, null and arrays
// give empty text.
TEST(NormalizeModelChoice, DropsImageModels) {
  struct Case {
    Json value;
    const char* expected;
  };
  const Case kCases[] = {
      {" deepseek-chat ", "deepseek-chat"},
      {"Qwen-Max", "Qwen-Max"},
      {"wanx-v1", ""},
      {"WANX2.1", ""},
      {"qwen-Image-plus", ""},
      {"", ""},
      {Json(), ""},
      {3.5, "3.5"},
      {42, "42"},
      {true, ""},
      {Json::array({"a"}), ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(_normalize_model_choice(c.value), c.expected) << c.value;
}

// With no config file, the record is not installed and both model fields are empty. With one, the
// primary model is trimmed. Options come first from the keys of agents.defaults.models, then from
// each provider's model list in document order. A repeated id is kept once, at its first place.
// Image ids and non-object entries are skipped, and a provider whose models member is not a list
// adds nothing.
TEST(OpenClawDiscovery, OptionsInDocumentOrderWithoutRepeats) {
  TempDir home;
  EXPECT_EQ(
      _discover_openclaw_models(home.path()).to_json(),
      Json({{"installed", false}, {"current_model", ""}, {"available_models", Json::array()}}));
  // One document packs every kind of entry: kept, repeated, image-named, non-object, numeric-id
  // and empty-name, plus a provider whose models member is text.
  write_text(home / ".openclaw/openclaw.json", R"({
    "agents": {"defaults": {"model": {"primary": " dashscope/qwen-max "},
                            "models": {"deepseek/deepseek-chat": {}, "wanx-video": {}, "shared": {}}}},
    "models": {"providers": {
      "dashscope": {"models": [{"id": "qwen-max", "name": "通义千问 Max"}, {"id": "shared", "name": "again"},
                               {"id": "qwen-vl-image"}, "not an object", {"id": 7}]},
      "broken": {"models": "not a list"},
      "ollama": {"models": [{"id": "llama3", "name": ""}]}}}
  })");
  const LocalToolModels found = _discover_openclaw_models(home.path());
  EXPECT_TRUE(found.installed);
  EXPECT_EQ(found.current_model, "dashscope/qwen-max");
  // Source is "openclaw" for entries from the defaults map and the provider key for provider
  // entries. The label adds the name when it is non-empty and the id otherwise, so the numeric id
  // 7 becomes "7" in both value and label.
  const std::vector<ModelOption> expected = {
      {"deepseek/deepseek-chat", "OpenClaw · deepseek/deepseek-chat", "openclaw"},
      {"shared", "OpenClaw · shared", "openclaw"},
      {"qwen-max", "OpenClaw · 通义千问 Max", "dashscope"},
      {"7", "OpenClaw · 7", "dashscope"},
      {"llama3", "OpenClaw · llama3", "ollama"},
  };
  EXPECT_EQ(found.available_models, expected);
}

// A file that exists but cannot be used still counts as installed. This holds for invalid JSON, a
// non-object root, bytes that do not parse, a string model instead of an object, and a primary
// that is an image model; each gives an empty current_model and no options.
TEST(OpenClawDiscovery, BrokenFilesMeanInstalledWithoutModels) {
  const char* kFiles[] = {"{not json", "[1, 2]", "\xff\xfe",
                          R"({"agents": {"defaults": {"model": "x"}}})",
                          R"({"agents": {"defaults": {"model": {"primary": "wanx-1"}}}})"};
  for (const char* content : kFiles) {
    // A fresh home per case keeps one case's file out of the next.
    TempDir home;
    write_text(home / ".openclaw/openclaw.json", content);
    EXPECT_EQ(
        _discover_openclaw_models(home.path()).to_json(),
        Json({{"installed", true}, {"current_model", ""}, {"available_models", Json::array()}}))
        << content;
  }
}

// Only model.default becomes an option, with its source taken from model.provider; a provider name
// containing "image" falls back to "hermes". Flow mappings, anchors with aliases and numbers read
// as text all work. An empty or null default, a scalar model, an empty file or unparsable YAML
// give installed with nothing. A tag before the value is not acted on: only the plain text after
// it is kept.
TEST(HermesDiscovery, DefaultModelAsTheOneOption) {
  struct Case {
    const char* yaml;
    Json expected;
  };
  const Json none = Json::array();
  const Case kCases[] = {
      {"model:\n  default: anthropic/claude-sonnet\n  provider: openrouter\n",
       {{"installed", true},
        {"current_model", "anthropic/claude-sonnet"},
        {"available_models",
         {{{"value", "anthropic/claude-sonnet"},
           {"label", "Hermes · 当前默认模型（anthropic/claude-sonnet）"},
           {"source", "openrouter"}}}}}},
      {"model: {default: 'qwen3', provider: my-image-provider}\n",
       {{"installed", true},
        {"current_model", "qwen3"},
        {"available_models",
         {{{"value", "qwen3"},
           {"label", "Hermes · 当前默认模型（qwen3）"},
           {"source", "hermes"}}}}}},
      {"model:\n  default: 3.5\n",
       {{"installed", true},
        {"current_model", "3.5"},
        {"available_models",
         {{{"value", "3.5"}, {"label", "Hermes · 当前默认模型（3.5）"}, {"source", "hermes"}}}}}},
      {"base: &m\n  default: shared-model\nmodel: *m\n",
       {{"installed", true},
        {"current_model", "shared-model"},
        {"available_models",
         {{{"value", "shared-model"},
           {"label", "Hermes · 当前默认模型（shared-model）"},
           {"source", "hermes"}}}}}},
      {"model:\n  default: ''\n  provider: x\n",
       {{"installed", true}, {"current_model", ""}, {"available_models", none}}},
      {"model:\n  default: ~\n",
       {{"installed", true}, {"current_model", ""}, {"available_models", none}}},
      {"model: gpt-4\n", {{"installed", true}, {"current_model", ""}, {"available_models", none}}},
      {"", {{"installed", true}, {"current_model", ""}, {"available_models", none}}},
      {"model: [unclosed\n",
       {{"installed", true}, {"current_model", ""}, {"available_models", none}}},
      {"model:\n  default: !!python/object:os.system ls\n",
       {{"installed", true},
        {"current_model", "ls"},
        {"available_models",
         {{{"value", "ls"}, {"label", "Hermes · 当前默认模型（ls）"}, {"source", "hermes"}}}}}},
  };
  // The YAML text is streamed into the failure message to name the case.
  for (const auto& c : kCases) {
    TempDir home;
    write_text(home / ".hermes/config.yaml", c.yaml);
    EXPECT_EQ(_discover_hermes_models(home.path()).to_json(), c.expected) << c.yaml;
  }
  // A home with no config file at all reports not installed.
  TempDir empty_home;
  EXPECT_FALSE(_discover_hermes_models(empty_home.path()).installed);
}

// Every scalar comes back as text except null, which stays JSON null. Empty input gives null, and
// a stream with a second document marker throws runtime_error instead of picking one document.
TEST(YamlPlain, MappingsListsAndScalars) {
  EXPECT_EQ(_parse_yaml_plain("a: [1, x, null]\nb: {c: 'd'}\n"),
            Json({{"a", {"1", "x", nullptr}}, {"b", {{"c", "d"}}}}));
  EXPECT_EQ(_parse_yaml_plain(""), Json());
  EXPECT_THROW(_parse_yaml_plain("a: 1\n---\nb: 2\n"), std::runtime_error);
}

// _build_local_ai_scan takes no folder, so HOME points at a temp folder while env is in scope.
// Only the YAML file is written, so the other tool reports not installed.
TEST(LocalAIScan, ReadsTheUsersHome) {
  TempDir home;
  ScopedEnv env("HOME", home.path().string());
  write_text(home / ".hermes/config.yaml", "model:\n  default: m1\n");
  const Json scan = _build_local_ai_scan().to_json();
  EXPECT_EQ(scan["openclaw"]["installed"], false);
  EXPECT_EQ(scan["hermes"]["current_model"], "m1");
}

}  // namespace
}  // namespace kestrune
