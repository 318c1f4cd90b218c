// The desktop command and the start program, as processes: without a display they fall back to the
// browser, a second instance uses the first one's server, and a signal ends them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "desktop_app.hpp"
#include "http_client.hpp"
#include "platform.hpp"
#include "support/background_process.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrune {
namespace {

using testing::BackgroundKestrune;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TempDir;

// Runs check at least once, even with a zero timeout, then every 50ms until it holds or the
// deadline passes. The 40 s default leaves room for a process to start.
bool eventually(const std::function<bool()>& check, std::chrono::milliseconds timeout = 40s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!check()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

bool serves(int port) {
  try {
    return http_get("http://127.0.0.1:" + std::to_string(port) + "/api/auth/status", 2000ms)
               .status == 200;
  } catch (const HttpError&) {
    return false;
  }
}

// No display for the window; a stand-in browser opener that records what it was asked to show.
std::vector<std::string> headless(const fs::path& opened) {
  // NAME=value entries; empty DISPLAY and WAYLAND_DISPLAY leave no display to open.
  return {"DISPLAY=", "WAYLAND_DISPLAY=", std::string("KESTRUNE_TOOL_DIR=") + KESTRUNE_TEST_TOOLS,
          "KESTRUNE_TEST_OPENED=" + opened.string()};
}

// The entry point names the per-user document and the desktop command, in that order.
TEST(DesktopEntry, PassesTheDesktopDocumentExplicitly) {
  EXPECT_EQ(
      desktop_entry_arguments(),
      std::vector<std::string>({"--config", desktop_default_config_path().string(), "desktop"}));
}

TEST(DesktopCommand, WithoutADisplayOpensTheBrowserAndASecondInstanceStartsNoServer) {
  TempDir home;
  const fs::path config = home / "work/bridge.config.json";
  testing::write_text(config, R"({"watch": {"source": "mock", "poll_seconds": 60}})");
  const std::string port = std::to_string(testing::free_loopback_port());
  const std::vector<std::string> args = {"--config",  config.string(), "desktop", "--host",
                                         "127.0.0.1", "--port",        port};
  const std::string url = "http://127.0.0.1:" + port + "\n";

  // The opener writes the URL only after the window fails, so the file's appearance marks the
  // fallback.
  BackgroundKestrune first(args, home / "work", home.path(), headless(home / "first.txt"));
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "first.txt"); }))
      << "the first instance opened no browser";
  EXPECT_EQ(testing::read_text(home / "first.txt"), url);
  EXPECT_TRUE(serves(std::stoi(port)));

  // Same port as the first. Its browser open shows it got past the probe without failing on the
  // port.
  BackgroundKestrune second(args, home / "work", home.path(), headless(home / "second.txt"));
  ASSERT_TRUE(eventually([&] { return fs::exists(home / "second.txt"); }))
      << "the second instance opened no browser";
  EXPECT_EQ(testing::read_text(home / "second.txt"), url);

  // The second stops first, so it never outlives the server it borrowed.
  for (BackgroundKestrune* instance : {&second, &first}) instance->send(SIGTERM);
  const ToolRun second_run = second.wait();
  const ToolRun first_run = first.wait();
  EXPECT_EQ(first_run.exit_code, 0) << first_run.stderr_text;
  EXPECT_EQ(second_run.exit_code, 0) << second_run.stderr_text;
  EXPECT_THAT(first_run.stdout_text,
              HasSubstr("Companion server listening on http://127.0.0.1:" + port));
  // The second printed no listening line, so it started no server; no "in use" message shows it
  // never tried to bind.
  EXPECT_THAT(second_run.stdout_text, Not(HasSubstr("listening")));
  for (const ToolRun* run : {&first_run, &second_run}) {
    EXPECT_THAT(run->stderr_text, HasSubstr("native-window-unavailable: no display to open"));
    // Both ran their own watch loop with the document's 60 s poll.
    EXPECT_THAT(run->stderr_text, HasSubstr("watch-loop source=mock poll=60s"));
  }
  EXPECT_THAT(second_run.stderr_text, Not(HasSubstr("in use")));
}

TEST(DesktopCommand, TheDefaultPathMeansThePerUserDocumentAndNoBrowserMeansNone) {
  for (const bool typed : {false, true}) {
    TempDir home;
    fs::create_directories(home / "work");
    const std::string port = std::to_string(testing::free_loopback_port());
    std::vector<std::string> args = {"desktop", "--host", "127.0.0.1",
                                     "--port",  port,     "--no-browser"};
    // The typed case names the default file relative to the working directory; both cases must
    // resolve to the per-user document.
    if (typed) args.insert(args.begin(), {"--config", "bridge.config.json"});
    BackgroundKestrune desktop(args, home / "work", home.path(), headless(home / "opened.txt"));
    ASSERT_TRUE(eventually([&] { return serves(std::stoi(port)); })) << typed;
    desktop.send(SIGTERM);
    const ToolRun run = desktop.wait();
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    // The per-user path for this platform, with the config home under the temporary home.
    const fs::path document = _desktop_default_config_path(
        {.system = current_platform(), .home = home.path(), .xdg_config_home = home / ".config"});
    EXPECT_TRUE(fs::exists(document)) << document;
    // The relative name typed was not created in the working directory.
    EXPECT_FALSE(fs::exists(home / "work/bridge.config.json"));
    // --no-browser kept the opener from running, although no window could open.
    EXPECT_FALSE(fs::exists(home / "opened.txt"));
  }
}

}  // namespace
}  // namespace kestrune
