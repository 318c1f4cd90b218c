#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli.hpp"
#include "config.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using testing::folder_listing;
using testing::read_text;
using testing::run_kestrune;
using testing::TempDir;
using testing::write_text;

// A working folder and a home folder of its own, so nothing leaks between runs.
class Cli : public ::testing::Test {
 protected:
  Cli() {
    fs::create_directories(work());
    fs::create_directories(home());
  }
  fs::path work() const { return tmp / "work"; }
  fs::path home() const { return tmp / "home"; }
  ToolRun run(const std::vector<std::string>& args) const {
    return run_kestrune(args, work(), home());
  }

  TempDir tmp;
};

TEST_F(Cli, InitCreatesTheFolderAndPrintsTheAbsolutePath) {
  const ToolRun run = this->run({"init", "--dir", "new/nested"});
  ASSERT_EQ(run.outcome, ToolRun::Outcome::exited) << run.start_error;
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  const fs::path created = work() / "new" / "nested" / "bridge.config.json";
  EXPECT_EQ(run.stdout_text, "Created config: " + created.string() + "\n");
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_TRUE(read_text(created).ends_with("]\n}\n"));
}

TEST_F(Cli, InitTwiceFailsAndLeavesTheFirstDocument) {
  ASSERT_EQ(run({"init", "--dir", (tmp / "x").string()}).exit_code, 0);
  const fs::path path = tmp / "x" / "bridge.config.json";
  write_text(path, "{\"edited\": true}\n");

  const ToolRun second = run({"init", "--dir", (tmp / "x").string()});
  EXPECT_EQ(second.exit_code, 1);
  EXPECT_EQ(second.stdout_text, "");
  EXPECT_EQ(second.stderr_text, "Config already exists: " + path.string() + "\n");
  EXPECT_EQ(read_text(path), "{\"edited\": true}\n");
  EXPECT_EQ(folder_listing(tmp / "x"), std::vector<std::string>{"bridge.config.json"});
}

TEST_F(Cli, CommandsLoadTheDocumentBeforeAnyOutput) {
  const ToolRun run = this->run({"digest"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(run.stderr_text, "cannot read config " + (work() / "bridge.config.json").string() +
                                 ": No such file or directory\n");
  EXPECT_TRUE(folder_listing(work()).empty());
  EXPECT_TRUE(folder_listing(home()).empty());
}

TEST_F(Cli, BadDocumentsGiveOneLineErrorsAndWriteNothing) {
  struct Case {
    const char* content;
    const char* problem;
  };
  const Case kCases[] = {
      {"{\"watch\": {\"poll_seconds\": 5,}}", ": parse error at line 1"},
      {R"({"watch": {"poll_seconds": "five"}})",
       ": watch.poll_seconds is not a whole number: \"five\""},
      {R"({"allowlist": [{"kind": "contact", "aliases": []}]})", ": allowlist entry 1 has no name"},
  };
  const fs::path path = tmp / "conf" / "bridge.config.json";
  for (const auto& c : kCases) {
    write_text(path, c.content);
    const ToolRun run = this->run({"--config", path.string(), "sessions"});
    EXPECT_EQ(run.exit_code, 1) << c.content;
    EXPECT_EQ(run.stdout_text, "") << c.content;
    const std::string& err = run.stderr_text;
    EXPECT_NE(err.find(path.string() + c.problem), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(read_text(path), c.content);
    EXPECT_EQ(folder_listing(tmp / "conf"), std::vector<std::string>{"bridge.config.json"});
  }
}

TEST_F(Cli, NonNumericOptionIsAUsageError) {
  const ToolRun run = this->run({"events", "--limit", "x"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_TRUE(run.stderr_text.starts_with("usage: kestrune")) << run.stderr_text;
}

TEST(CliParser, WholeNumberOptionsAreDecimal) {
  struct Case {
    const char* value;
    std::int64_t expected;
  };
  const Case kCases[] = {{"010", 10}, {" 7 ", 7}, {"+5", 5}, {"-3", -3}, {"0", 0}, {"000", 0}};
  for (const auto& c : kCases) {
    CliArgs args;
    const auto app = build_parser(args);
    app->parse(std::vector<std::string>{c.value, "--limit", "events"});
    EXPECT_EQ(args.limit, c.expected) << c.value;
  }
  for (const char* value : {"0x10", "1.5", "1e3", "x", "", "+", "5-"}) {
    CliArgs args;
    const auto app = build_parser(args);
    EXPECT_THROW(app->parse(std::vector<std::string>{value, "--limit", "events"}), CLI::ParseError)
        << value;
  }
}

TEST_F(Cli, InstallFolderPathIsRedirectedToTheDesktopDocument) {
  run({"--config", R"(C:\Program Files\Kestrune\bridge.config.json)", "probe"});
  const fs::path desktop = _desktop_default_config_path(
      {.system = current_platform(), .home = home(), .xdg_config_home = home() / ".config"});
  EXPECT_TRUE(read_text(desktop).starts_with("{\n  \"storage\": {")) << desktop;

  const ToolRun plain = run({"--config", "./bridge.config.json", "probe"});
  EXPECT_EQ(plain.exit_code, 1);
  EXPECT_TRUE(plain.stderr_text.starts_with("cannot read config " + work().string()))
      << plain.stderr_text;
}

TEST(Dispatch, EveryCommandOfTheParserHasAHandler) {
  CliArgs args;
  const auto app = build_parser(args);
  const std::vector<CLI::App*> commands = app->get_subcommands({});
  EXPECT_EQ(commands.size(), 17u);
  for (const CLI::App* command : commands)
    EXPECT_TRUE(_has_command_handler(command->get_name())) << command->get_name();
  EXPECT_FALSE(_has_command_handler("no-such-command"));
}

}  // namespace
}  // namespace kestrune
