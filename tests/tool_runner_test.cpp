/*
 * Exercises run_tool end to end against real /bin/sh children. It covers separate stdout and
 * stderr capture, exit codes and signals, large stdin, and time-outs and output limits that kill
 * everything the child started. It also covers start failures, the child's environment and working
 * folder, and the on_start observer. Further tests check tool_failure_message's choice of text,
 * how fixed tool programs and source-tree paths resolve, and start_detached.
 */
#include "tool_runner.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrune {
namespace {

using ::testing::HasSubstr;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;

// The script goes to sh -c, so these tests can use shell syntax even though run_tool itself uses
// no shell.
ToolRun sh(const std::string& script, ToolOptions options = {}) {
  return run_tool({"/bin/sh", "-c", script}, options);
}

// A killed process may linger as a zombie until its new parent reaps it; that counts as gone.
bool process_gone(pid_t pid) {
  const fs::path stat_file = fs::path("/proc") / std::to_string(pid) / "stat";
  // 200 polls 10 ms apart give the process about two seconds to go.
  for (int i = 0; i < 200; ++i) {
    // Signal 0 only tests for existence; ESRCH means no such process remains.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // Where /proc is absent, only the signal-0 check can report the process gone.
    if (fs::exists("/proc/self/stat")) {
      try {
        const std::string stat = testing::read_text(stat_file);
        // In /proc/<pid>/stat the state letter follows the parenthesised command name, and Z marks
        // a zombie.
        if (stat.find(") Z") != std::string::npos) return true;
      } catch (const std::exception&) {
        // The stat file vanishing means the process was reaped.
        return true;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(RunTool, KeepsStdoutAndStderrApartAndReportsTheExitStatus) {
  // Exit status 3 is nonzero, so ok() is false; UTF-8 output passes through untouched.
  const ToolRun run = sh("printf 'out 一'; printf 'err' >&2; exit 3");
  EXPECT_EQ(run.outcome, ToolRun::Outcome::exited);
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.stdout_text, "out 一");
  EXPECT_EQ(run.stderr_text, "err");
  EXPECT_FALSE(run.ok());
}

TEST(RunTool, PassesArgumentsVerbatimWithoutAShell) {
  // Without a shell, $HOME is not expanded, * is not globbed and ; does not start a new command;
  // echo just joins its arguments with spaces.
  const ToolRun run = run_tool({"/bin/echo", "$HOME", "a b", "; rm -rf x", "*"});
  EXPECT_TRUE(run.ok());
  EXPECT_EQ(run.stdout_text, "$HOME a b ; rm -rf x *\n");
}

TEST(RunTool, LargeInputAndOutputDoNotDeadlock) {
  // The child writes its copy of the input while the input is still being fed.
  const std::string input(1 << 20, 'x');
  ToolOptions options;
  options.stdin_text = input;
  options.timeout = 20s;
  // 1 MiB of input and 300000 bytes of stderr both exceed a pipe's buffer, so a runner that
  // finished writing stdin before reading any output would block.
  const ToolRun run = sh("cat; head -c 300000 /dev/zero >&2", options);
  ASSERT_EQ(run.outcome, ToolRun::Outcome::exited) << run.start_error;
  EXPECT_EQ(run.stdout_text, input);
  EXPECT_EQ(run.stderr_text.size(), 300000u);
}

TEST(RunTool, TimeOutKillsAChildThatIgnoresTermAndWhatItStarted) {
  TempDir dir;
  const fs::path pid_file = dir / "grandchild.pid";
  ToolOptions options;
  options.timeout = 300ms;
  const auto start = std::chrono::steady_clock::now();
  // With TERM ignored, only a stronger signal ends the shell; the background sleep's pid goes into
  // a file so the test can check that it died too.
  const ToolRun run =
      sh("trap '' TERM; sleep 30 & echo $! > '" + pid_file.string() + "'; printf partial; wait",
         options);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.outcome, ToolRun::Outcome::timed_out);
  // Output written before the kill is kept.
  EXPECT_EQ(run.stdout_text, "partial");
  // The 5 s bound is far below the 30 s sleep, so passing shows the kill happened.
  EXPECT_LT(elapsed, 5s);
  const pid_t grandchild = std::stoi(testing::read_text(pid_file));
  EXPECT_TRUE(process_gone(grandchild));
}

TEST(RunTool, TimeOutAlsoCoversAChildThatClosedItsPipes) {
  ToolOptions options;
  options.timeout = 300ms;
  // Closing both pipes gives end-of-file at once, yet the time-out must still end the sleeping
  // process.
  const ToolRun run = sh("exec >/dev/null 2>&1; sleep 30", options);
  EXPECT_EQ(run.outcome, ToolRun::Outcome::timed_out);
}

TEST(RunTool, AToolThatFloodsItsOutputIsStoppedAtTheLimit) {
  // Each stream has its own limit; the flood is cut exactly there and the tool (and what it
  // started) killed, with no time-out to save the day.
  TempDir dir;
  const fs::path pid_file = dir / "flooder.pid";
  struct Case {
    const char* title;
    std::string script;
    bool on_stdout;
  };
  const Case kCases[] = {
      {"stdout", "yes", true},
      {"stderr", "yes >&2", false},
      // The child notes its pid before it floods: once the flood starts, the runner kills the
      // whole group, the shell that would have written it included.
      {"a child's stdout", "sh -c \"echo \\$\\$ > '" + pid_file.string() + "'; exec yes\" & wait",
       true},
  };
  for (const Case& c : kCases) {
    ToolOptions options;
    options.output_limit = 100'000;
    const auto start = std::chrono::steady_clock::now();
    const ToolRun run = sh(c.script, options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << c.title;
    EXPECT_EQ(run.outcome, ToolRun::Outcome::output_overflow) << c.title;
    EXPECT_FALSE(run.ok()) << c.title;
    // The captured stream is cut at exactly 100000 bytes and begins with yes's output.
    EXPECT_EQ((c.on_stdout ? run.stdout_text : run.stderr_text).size(), 100'000u) << c.title;
    EXPECT_EQ((c.on_stdout ? run.stdout_text : run.stderr_text).substr(0, 4), "y\ny\n") << c.title;
  }
  // Only the third case writes the pid file, so this checks that the inner shell was killed.
  EXPECT_TRUE(process_gone(std::stoi(testing::read_text(pid_file))));

  // Output of exactly the limit is no overflow.
  ToolOptions options;
  options.output_limit = 300'000;
  // Output equal to the limit is still a normal exit.
  const ToolRun exact = sh("head -c 300000 /dev/zero", options);
  EXPECT_EQ(exact.outcome, ToolRun::Outcome::exited);
  EXPECT_EQ(exact.stdout_text.size(), 300'000u);
  // The default keeps megabytes, far more than any of our tools prints, but not gigabytes.
  const ToolRun flood = sh("yes");
  EXPECT_EQ(flood.outcome, ToolRun::Outcome::output_overflow);
  EXPECT_EQ(flood.stdout_text.size(), DEFAULT_TOOL_OUTPUT_LIMIT);
}

TEST(RunTool, ReportsAChildKilledByASignal) {
  // $$ is the shell's own pid; after a signal, exit_code carries the signal number.
  const ToolRun run = sh("kill -KILL $$");
  EXPECT_EQ(run.outcome, ToolRun::Outcome::signaled);
  EXPECT_EQ(run.exit_code, SIGKILL);
}

TEST(RunTool, ProgramsThatCannotStartAreNotStarted) {
  TempDir dir;
  // write_text sets no execute bit, so this script cannot be run.
  testing::write_text(dir / "not-executable", "#!/bin/sh\necho hi\n");
  struct Case {
    std::string program;
    const char* reason;
  };
  const Case cases[] = {
      {"kestrune-no-such-tool", "No such file or directory"},
      {(dir / "missing").string(), "No such file or directory"},
      {(dir / "not-executable").string(), "Permission denied"},
  };
  for (const Case& c : cases) {
    const ToolRun run = run_tool({c.program, "x"});
    EXPECT_EQ(run.outcome, ToolRun::Outcome::not_started) << c.program;
    EXPECT_NE(run.start_error.find(c.reason), std::string::npos) << run.start_error;
    EXPECT_NE(run.start_error.find(c.program), std::string::npos) << run.start_error;
  }
  // An empty argument list is reported as not started.
  EXPECT_EQ(run_tool({}).outcome, ToolRun::Outcome::not_started);
}

TEST(ToolFailureMessage, ErrorThenOutputThenTheCallersFallback) {
  struct Case {
    std::string script;
    const char* message;
  };
  // Trimmed stderr wins; whitespace-only stderr falls back to trimmed stdout; with neither, or
  // after a signal, the caller's fallback is used.
  const Case cases[] = {
      {"echo out; echo ' err ' >&2; exit 1", "err"},
      {"echo ' out '; echo '  ' >&2; exit 1", "out"},
      {"exit 1", "fallback"},
      {"kill -KILL $$", "fallback"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool_failure_message(sh(c.script), "fallback"), c.message);
  EXPECT_EQ(tool_failure_message(run_tool({"kestrune-no-such-tool"}), "fallback"),
            "cannot start kestrune-no-such-tool: No such file or directory");
  // A 50 ms limit against a 5 s sleep forces the time-out text.
  EXPECT_EQ(tool_failure_message(
                run_tool({"sleep", "5"}, {.timeout = std::chrono::milliseconds(50)}), "fallback"),
            "timed out");
}

TEST(RunTool, UsesTheChildsEnvironmentForLookupAndRunsInTheWorkingFolder) {
  TempDir dir;
  testing::write_text(dir / "tools" / "say-where", "#!/bin/sh\necho \"$GREETING $(pwd)\"\n");
  // owner_all supplies the execute bit that write_text leaves off.
  fs::permissions(dir / "tools" / "say-where", fs::perms::owner_all);
  fs::create_directories(dir / "work");
  ToolOptions options;
  // say-where exists only on this PATH, so finding it proves lookup uses the child's environment
  // rather than the test's.
  options.extra_env = {"PATH=" + (dir / "tools").string() + ":/usr/bin:/bin", "GREETING=hi"};
  options.working_dir = dir / "work";
  const ToolRun run = run_tool({"say-where"}, options);
  ASSERT_TRUE(run.ok()) << run.start_error << run.stderr_text;
  EXPECT_EQ(run.stdout_text, "hi " + (dir / "work").string() + "\n");
}

TEST(RunTool, TellsItsObserverOfEveryAttemptToStartAProgram) {
  std::vector<std::vector<std::string>> heard;
  const ToolOptions options{
      .on_start = [&](const std::vector<std::string>& argv) { heard.push_back(argv); }};
  EXPECT_TRUE(run_tool({"/bin/sh", "-c", "exit 0"}, options).ok());
  EXPECT_EQ(run_tool({"kestrune-no-such-tool", "x"}, options).outcome,
            ToolRun::Outcome::not_started);
  // Neither the empty argument list nor a run without the observer adds to heard.
  run_tool({}, options);  // nothing to start, so nothing to hear of
  run_tool({"/bin/true"});
  EXPECT_EQ(heard, (std::vector<std::vector<std::string>>{{"/bin/sh", "-c", "exit 0"},
                                                          {"kestrune-no-such-tool", "x"}}));
}

TEST(FixedTools, ToolFolderComesFirstThenTheUsualPlace) {
  TempDir dir;
  testing::write_text(dir / "screencapture", "#!/bin/sh\n");
  testing::write_text(dir / "xdg-open", "#!/bin/sh\n");
  struct Case {
    FixedTool tool;
    std::string with_folder;
    std::string without_folder;
  };
  const Case cases[] = {
      {FixedTool::screencapture, (dir / "screencapture").string(), "/usr/sbin/screencapture"},
      {FixedTool::xdg_open, (dir / "xdg-open").string(), "/usr/bin/xdg-open"},
      {FixedTool::swift, "swift", "swift"},
      {FixedTool::osascript, "/usr/bin/osascript", "/usr/bin/osascript"},
      {FixedTool::open, "/usr/bin/open", "/usr/bin/open"},
  };
  for (const Case& c : cases) {
    {
      ScopedEnv env("KESTRUNE_TOOL_DIR", dir.path().string());
      EXPECT_EQ(fixed_tool_program(c.tool), c.with_folder);
    }
    ScopedEnv env("KESTRUNE_TOOL_DIR", std::nullopt);
    EXPECT_EQ(fixed_tool_program(c.tool), c.without_folder);
  }
}

TEST(FixedTools, HelperScriptsAreFoundInTheSourceTreeOfABuild) {
  const fs::path script = helper_script_path("transcribe_audio.swift");
  EXPECT_TRUE(script.is_absolute());
  EXPECT_EQ(script, fs::path(KESTRUNE_SOURCE_DIR) / "bin" / "transcribe_audio.swift");
}

TEST(FixedTools, ProductFoldersAreFoundInTheSourceTreeOfABuild) {
  EXPECT_EQ(product_resource_path("mobile_app"), fs::path(KESTRUNE_SOURCE_DIR) / "mobile_app");
}

TEST(StartDetached, StartsWithoutWaitingAndReportsWhatCannotStart) {
  TempDir dir;
  const fs::path done = dir / "done";
  const auto started = std::chrono::steady_clock::now();
  // The child outlives the call: it is still asleep when start_detached returns.
  EXPECT_EQ(start_detached(
                {"/bin/sh", "-c", "sleep 0.3; echo \"$0\" > \"$1\"", "arg one", done.string()}),
            "");
  // The call returns in under 250 ms while the child is still in its 300 ms sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  EXPECT_FALSE(fs::exists(done));
  // The loop waits up to 5 s (200 × 25 ms), and also waits for content, since the file may exist
  // before the echo fills it.
  for (int i = 0; i < 200 && (!fs::exists(done) || read_text(done).empty()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_EQ(read_text(done), "arg one\n");
  // A start failure comes back as a message rather than an empty string.
  EXPECT_THAT(start_detached({(dir / "missing").string()}), HasSubstr("No such file"));
  EXPECT_EQ(start_detached({}), "no program given");
}

}  // namespace
}  // namespace kestrune
