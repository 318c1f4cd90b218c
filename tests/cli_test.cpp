/*
 * Runs the kestrune command-line tool end to end as a child process and checks its exit code,
 * standard output and standard error byte for byte, along with the folders it may touch. The Cli
 * fixture gives each test a fresh temporary tree with separate work and home folders, and every
 * run goes through run_kestrune with those two paths. The tests cover init, loading the config
 * document before any output, one-line errors for malformed or hostile documents and paths, and
 * decimal parsing of whole-number options. They also cover redirection of an install-folder path
 * and a parser-level check that every subcommand has a handler.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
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
  // Both folders are created up front so a test can later assert that a run left them empty; tmp
  // is already constructed here because members are built before the constructor body runs.
  Cli() {
    fs::create_directories(work());
    fs::create_directories(home());
  }
  fs::path work() const { return tmp / "work"; }
  fs::path home() const { return tmp / "home"; }
  // Each run uses work() as its working folder and home() as its home, so relative paths and
  // per-user defaults resolve inside tmp and never reach the real user folders.
  ToolRun run(const std::vector<std::string>& args) const {
    return run_kestrune(args, work(), home());
  }

  TempDir tmp;
};

// A relative --dir is resolved against the working folder, missing intermediate folders are
// created, and the printed path is absolute; the document must end with a closing array and then a
// closing object.
TEST_F(Cli, InitCreatesTheFolderAndPrintsTheAbsolutePath) {
  const ToolRun run = this->run({"init", "--dir", "new/nested"});
  ASSERT_EQ(run.outcome, ToolRun::Outcome::exited) << run.start_error;
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  const fs::path created = work() / "new" / "nested" / "bridge.config.json";
  EXPECT_EQ(run.stdout_text, "Created config: " + created.string() + "\n");
  EXPECT_EQ(run.stderr_text, "");
  EXPECT_TRUE(read_text(created).ends_with("]\n}\n"));
}

// The hand-written content shows that the second init neither rewrites nor replaces the file, and
// the listing shows that no backup or temporary file is left beside it.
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

// With no --config, digest looks for bridge.config.json in the working folder; the run must fail
// with the OS error text before printing anything to stdout or creating anything in either folder.
TEST_F(Cli, CommandsLoadTheDocumentBeforeAnyOutput) {
  const ToolRun run = this->run({"digest"});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_EQ(run.stderr_text, "cannot read config " + (work() / "bridge.config.json").string() +
                                 ": No such file or directory\n");
  EXPECT_TRUE(folder_listing(work()).empty());
  EXPECT_TRUE(folder_listing(home()).empty());
}

// Each case overwrites the same path with a different bad document, so the loop also checks that a
// refusal leaves the file's bytes alone. The error is matched as a substring starting at the path,
// and exactly one newline means a single line.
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

TEST_F(Cli, HostileDocumentsAndPathsGiveOneLineErrors) {
  // Each of these once crashed every command, filled memory, hung, or printed megabytes.
  const fs::path dir = tmp / "conf";
  fs::create_directories(dir);
  // nested(n, open, close) writes n openers then n closers, for example nested(2, "[", "]") is
  // "[[]]".
  const auto nested = [](int levels, const std::string& open, const std::string& close) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += open;
    for (int i = 0; i < levels; ++i) text += close;
    return text;
  };
  write_text(dir / "deep-arrays.json",
             R"({"watch": {"poll_seconds": )" + nested(40'000, "[", "]") + "}}");
  // Each opener {"a": is six characters long, so inserting "1" at 80'000 * 6 puts a value right
  // after the last opener and before the first closing brace, giving a well-formed document 80,000
  // objects deep.
  write_text(dir / "deep-objects.json",
             R"({"extra": )" + nested(80'000, R"({"a": )", "}").replace(80'000 * 6, 0, "1") + "}");
  // The outer object is level 1, so 64 nested arrays inside it reach 65 levels, one past the
  // limit.
  write_text(dir / "65-levels.json", R"({"extra": )" + nested(64, "[", "]") + "}");
  // The quoted value is three million nines followed by an x, so it is not a whole number; the
  // expected message quotes only its first 40 characters and then an ellipsis.
  write_text(dir / "huge-value.json",
             R"({"watch": {"poll_seconds": ")" + std::string(3'000'000, '9') + R"(x"}})");
  // 5 << 20 is 5 MiB of payload, which is above the 4 MiB read limit named in the expected error.
  write_text(dir / "too-large.json", R"({"x": ")" + std::string(5 << 20, 'x') + R"("})");
  write_text(dir / "overflow.json", R"({"watch": {"poll_seconds": 1e400}})");
  // A FIFO, /dev/zero and a directory all sit under a .json name. The first two must be refused as
  // not regular files rather than read, and the directory reports the OS error text.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_directories(dir / "folder.json");
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const auto config = [&](const char* name) { return (dir / name).string(); };
  const Case kCases[] = {
      {{"--config", config("deep-arrays.json"), "events"},
       "invalid config " + config("deep-arrays.json") + ": nested deeper than 64 levels"},
      {{"--config", config("deep-objects.json"), "events"},
       "invalid config " + config("deep-objects.json") + ": nested deeper than 64 levels"},
      {{"--config", config("65-levels.json"), "events"},
       "invalid config " + config("65-levels.json") + ": nested deeper than 64 levels"},
      {{"--config", config("huge-value.json"), "events"},
       "invalid config " + config("huge-value.json") +
           ": watch.poll_seconds is not a whole number: \"" + std::string(40, '9') + "…\""},
      {{"--config", config("too-large.json"), "events"},
       "cannot read config " + config("too-large.json") + ": larger than 4 MiB"},
      {{"--config", config("overflow.json"), "events"},
       "invalid JSON in config " + config("overflow.json") + ": number overflow parsing '1e400'"},
      {{"--config", config("fifo.json"), "events"},
       "cannot read config " + config("fifo.json") + ": not a regular file"},
      {{"--config", "/dev/zero", "events"}, "cannot read config /dev/zero: not a regular file"},
      {{"--config", config("folder.json"), "events"},
       "cannot read config " + config("folder.json") + ": Is a directory"},
      {{"--config", "", "events"}, "cannot read config: the path is empty"},
      {{"--config", "  ", "events"}, "cannot read config: the path is empty"},
      {{"init", "--dir", ""}, "cannot create config: the folder path is empty"},
  };
  // The outcome is checked before the exit code so that a run which did not end by exiting shows
  // up as such, rather than as a wrong exit code.
  for (const Case& c : kCases) {
    const ToolRun run = this->run(c.args);
    EXPECT_EQ(run.outcome, ToolRun::Outcome::exited) << c.error;
    EXPECT_EQ(run.exit_code, 1) << c.error;
    EXPECT_EQ(run.stdout_text, "") << c.error;
    EXPECT_EQ(run.stderr_text, c.error + "\n");
  }
  // No case, including init with an empty --dir, may leave anything in the working folder.
  EXPECT_TRUE(folder_listing(work()).empty());

  // Sixty-four levels are plenty and still load.
  write_text(dir / "64-levels.json",
             R"({"extra": )" + nested(63, "[", "]") + R"(, "watch": {"source": "mock"}})");
  // 63 arrays inside the outer object make exactly 64 levels, the deepest allowed, so this
  // document must load and events must succeed.
  const ToolRun deep_enough = run({"--config", config("64-levels.json"), "events"});
  EXPECT_EQ(deep_enough.exit_code, 0) << deep_enough.stderr_text;
  EXPECT_EQ(deep_enough.stdout_text, "No events found.\n");
}

// Exit code 2 marks a usage error, distinct from exit 1 for config failures; an out-of-range
// number is named with its option and echoed in quotes.
TEST_F(Cli, NonNumericOptionIsAUsageError) {
  const ToolRun run = this->run({"events", "--limit", "x"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.stdout_text, "");
  EXPECT_TRUE(run.stderr_text.starts_with("usage: kestrune")) << run.stderr_text;

  const ToolRun too_large = this->run({"digest", "--hours", "99999999999999999999"});
  EXPECT_EQ(too_large.exit_code, 2);
  EXPECT_EQ(too_large.stdout_text, "");
  EXPECT_NE(too_large.stderr_text.find("--hours: number out of range: '99999999999999999999'"),
            std::string::npos)
      << too_large.stderr_text;
}

// Calls build_parser directly so the bound CliArgs fields can be read back. CLI11 consumes a
// vector argument from the back, so {value, "--limit", "events"} means events --limit value.
TEST(CliParser, WholeNumberOptionsAreDecimal) {
  struct Case {
    const char* value;
    std::int64_t expected;
  };
  // Leading zeros stay decimal (010 is 10, not 8), and surrounding spaces and a leading sign are
  // accepted.
  const Case kCases[] = {{"010", 10}, {" 7 ", 7}, {"+5", 5}, {"-3", -3}, {"0", 0}, {"000", 0}};
  for (const auto& c : kCases) {
    CliArgs args;
    const auto app = build_parser(args);
    app->parse(std::vector<std::string>{c.value, "--limit", "events"});
    EXPECT_EQ(args.limit, c.expected) << c.value;
  }
  // Read back to front this is events --limit 9223372036854775807 --hours -9223372036854775808, so
  // limit gets INT64_MAX and hours gets INT64_MIN, the exact edges of std::int64_t.
  CliArgs widest;
  build_parser(widest)->parse(std::vector<std::string>{"-9223372036854775808", "--hours",
                                                       "9223372036854775807", "--limit", "events"});
  EXPECT_EQ(widest.limit, INT64_MAX);
  EXPECT_EQ(widest.hours, INT64_MIN);
  // A number the option cannot hold is refused, not capped.
  for (const char* value : {"0x10", "1.5", "1e3", "x", "", "+", "5-", "9223372036854775808",
                            "99999999999999999999", "-9223372036854775809"}) {
    CliArgs args;
    const auto app = build_parser(args);
    EXPECT_THROW(app->parse(std::vector<std::string>{value, "--limit", "events"}), CLI::ParseError)
        << value;
  }
}

// probe is given a Windows install-folder path, yet the desktop default document appears under the
// test home at the path _desktop_default_config_path computes. A plain relative path gets no such
// redirect and fails inside the working folder.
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

// The parser must expose exactly 17 subcommands, each with a handler, and an unknown name must
// have none, so adding a command to one side without the other fails here.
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
