/*
 * Tests the desktop coordinator's watch loop, server wait, server probe, whole run and log buffer.
 * Each test builds its seams from quiet_seams and replaces the parts it drives: the watcher
 * factory, the clock, sleep, probe or window. ScriptedStop plays the stop token. The watch loop
 * pauses through wait_for between passes, the test's callback rewrites the document during each
 * pause, and the stop condition counts the pauses. Run tests use real loopback servers and the
 * /proc thread names to see which threads live while the window is shown and that both are gone
 * once run returns.
 */
#include "desktop_app.hpp"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "companion_server.hpp"
#include "http_client.hpp"
#include "store.hpp"
#include "support/test_support.hpp"
#include "watchers/registry.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrune {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Matcher;
using ::testing::Not;
using testing::ScopedEnv;
using ::testing::StartsWith;
using testing::TempDir;
using testing::write_text;

using ms = std::chrono::milliseconds;

// Stands in for the pauses a loop takes: records each one, runs a step after it (the world changing
// while the loop sleeps) and asks the loop to stop once a condition holds.
class ScriptedStop : public StopToken {
 public:
  // after_pause may be empty, as wait_for checks it; done is queried on every stop check and after
  // every pause.
  ScriptedStop(std::function<void(std::size_t pause)> after_pause, std::function<bool()> done)
      : after_pause_(std::move(after_pause)), done_(std::move(done)) {}

  bool stop_requested() const override { return done_(); }
  // Never sleeps. It records the timeout, then calls after_pause with the number of pauses so far,
  // which is the index of the pass that follows. It then returns done, so the loop ends right
  // after the pause that meets the condition.
  bool wait_for(ms timeout) const override {
    pauses.push_back(timeout);
    if (after_pause_) after_pause_(pauses.size());
    return done_();
  }

  // Mutable because wait_for is const; the done lambdas read it to decide when to stop.
  mutable std::vector<ms> pauses;

 private:
  std::function<void(std::size_t)> after_pause_;
  std::function<bool()> done_;
};

// One message from 张三 at a fixed time on every poll, so only the first pass stores it; the source
// "rejected" cannot be built, as the registry refuses an unknown source.
WatcherFactory fixed_watcher(std::string content = "明天上午开会") {
  class Fixed : public Watcher {
   public:
    Fixed(const ConfigSnapshot& config, std::string content)
        : Watcher(config), content_(std::move(content)) {}
    std::vector<MessageEvent> poll() override {
      return {MessageEvent{.session_name = "张三",
                           .session_kind = "contact",
                           .sender_name = "张三",
                           .sent_at = {2026, 3, 1, 9, 0, 0},
                           .content = content_,
                           .source = "mock"}};
    }

   private:
    std::string content_;
  };
  // Captures content by value, so every watcher built carries the same text. Any other source,
  // including "notification", gets a Fixed watcher. A rebuilt watcher re-emits the event the store
  // already holds, so no second "inserted=1" follows.
  return [content](const ConfigSnapshot& config) -> std::unique_ptr<Watcher> {
    if (config->source == "rejected")
      throw WatcherSourceError("Unsupported watcher source: rejected");
    return std::make_unique<Fixed>(config, content);
  };
}

// The source is spliced into the JSON unescaped, so only plain names fit; the allowlist names the
// same contact the fixed watcher reports.
std::string document(const std::string& source, int poll_seconds) {
  return R"({"watch": {"source": ")" + source + R"(", "poll_seconds": )" +
         std::to_string(poll_seconds) + R"(}, "allowlist": [{"name": "张三", "kind": "contact"}]})";
}

// With no echo, lines land only in coordinator.logs(); tests override further fields as needed.
DesktopSeams quiet_seams() {
  DesktopSeams seams = default_desktop_seams();
  seams.log_echo = nullptr;
  seams.make_watcher = fixed_watcher();
  return seams;
}

TEST(DesktopWatchLoop, ReloadsEveryPassLogsWhatHappensAndSleepsByTheRules) {
  // Matches any failure text, since parse and missing-file messages are not pinned.
  const Matcher<std::string> error = StartsWith("watch-error: ");
  struct Case {
    const char* title;
    // The document before each pass; nullopt: no document at all.
    std::vector<std::optional<std::string>> documents;
    // The timeouts expected at wait_for, one per pass.
    std::vector<ms> pauses;
    // In order. A pass that builds no watcher and stores nothing adds no line, e.g. the second
    // mock pass of the first case.
    std::vector<Matcher<std::string>> logs;
  };
  // In the third case, poll 4 gives 4000ms, the missing file logs an error and keeps 4000ms, then
  // poll 2 gives 2000ms. There is no new watch-loop line because the source stayed mock.
  const Case kCases[] = {
      {"poll_seconds 0 sleeps one second",
       {document("mock", 0), document("mock", 0)},
       {1000ms, 1000ms},
       {"watch-loop source=mock poll=0s", "inserted=1"}},
      {"nothing loaded on the first pass sleeps three seconds, then the loaded "
       "poll",
       {"{", document("mock", 7)},
       {3000ms, 7000ms},
       {error, "watch-loop source=mock poll=7s", "inserted=1"}},
      {"a later failure keeps the poll of the last document that loaded",
       {document("mock", 4), std::nullopt, document("mock", 2)},
       {4000ms, 4000ms, 2000ms},
       {"watch-loop source=mock poll=4s", "inserted=1", error}},
      {"a source change builds a new watcher on the next pass",
       {document("mock", 2), document("mock", 2), document("notification", 2)},
       {2000ms, 2000ms, 2000ms},
       {"watch-loop source=mock poll=2s", "inserted=1", "watch-loop source=notification poll=2s"}},
      {"a source the registry refuses fails every pass and is tried again",
       {document("rejected", 5), document("rejected", 5), document("mock", 5)},
       {5000ms, 5000ms, 5000ms},
       {"watch-error: Unsupported watcher source: rejected",
        "watch-error: Unsupported watcher source: rejected", "watch-loop source=mock poll=5s",
        "inserted=1"}},
  };
  // A fresh directory per case, so the store starts empty and the first pass always inserts.
  for (const Case& c : kCases) {
    TempDir dir;
    const fs::path path = dir / "bridge.config.json";
    // Removing first makes nullopt mean no file at all; a pass past the list also leaves none.
    const auto write = [&](std::size_t pass) {
      fs::remove(path);
      if (pass < c.documents.size() && c.documents[pass]) write_text(path, *c.documents[pass]);
    };
    // The first document must exist before the first pass; later ones are written by ScriptedStop
    // after each pause.
    write(0);
    // Stopping after as many pauses as documents gives exactly one pass per document.
    ScriptedStop stop(write, [&] { return stop.pauses.size() >= c.documents.size(); });
    DesktopCoordinator coordinator(path.string(), "127.0.0.1", 1, true, true, quiet_seams());
    // Runs on this thread and returns once wait_for reports the stop.
    coordinator._watch_loop(stop);
    EXPECT_THAT(stop.pauses, ElementsAreArray(c.pauses)) << c.title;
    EXPECT_THAT(coordinator.logs(), ElementsAreArray(c.logs)) << c.title;
  }
}

TEST(DesktopWatchLoop, StoresVoicePlaceholdersAsTheyCame) {
  // The command line's loop would mark this as a voice message and look for its audio; the desktop
  // loop has no voice stage.
  TempDir dir;
  const fs::path path = dir / "bridge.config.json";
  write_text(path, document("mock", 0));
  DesktopSeams seams = quiet_seams();
  seams.make_watcher = fixed_watcher("[语音]");
  ScriptedStop stop({}, [&] { return stop.pauses.size() >= 1; });
  DesktopCoordinator coordinator(path.string(), "127.0.0.1", 1, true, true, seams);
  coordinator._watch_loop(stop);
  ASSERT_THAT(coordinator.logs(), ElementsAre("watch-loop source=mock poll=0s", "inserted=1"));
  // The store lives under runtime/ beside the document; this reads back at most 10 events.
  const std::vector<StoredEvent> stored =
      EventStore(dir / "runtime/bridge.db").recent_events_detailed(24 * 366 * 5, 10);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].event.content, "[语音]");
  // Stays plain text rather than being reclassified.
  EXPECT_EQ(stored[0].event.content_type, "text");
  EXPECT_FALSE(fs::exists(dir / "runtime/voice_messages"));
}

TEST(DesktopWatchLoop, StoresWhatTheWatchersReconciliationFinds) {
  // The notification source finds the user's own replies after its poll (the sidebar read by
  // OCR); the desktop loop must store them as the command line's loop does.
  class WithReply : public Watcher {
   public:
    using Watcher::Watcher;
    // Empty, so the single insertion can only come from reconcile.
    std::vector<MessageEvent> poll() override { return {}; }
    std::vector<MessageEvent> reconcile() override {
      return {MessageEvent{.session_name = "张三",
                           .session_kind = "contact",
                           .sender_name = "我",
                           .sent_at = {2026, 3, 1, 9, 0, 0},
                           .content = "明天见",
                           .source = "sidebar-outgoing",
                           .external_id = "outgoing:张三:1772355600:明天见"}};
    }
  };
  TempDir dir;
  const fs::path path = dir / "bridge.config.json";
  write_text(path, R"({"watch": {"source": "mock", "poll_seconds": 0},
    "allowlist": [{"name": "张三", "kind": "contact", "trigger_send": true}]})");
  DesktopSeams seams = quiet_seams();
  seams.make_watcher = [](const ConfigSnapshot& config) -> std::unique_ptr<Watcher> {
    return std::make_unique<WithReply>(config);
  };
  ScriptedStop stop({}, [&] { return stop.pauses.size() >= 1; });
  DesktopCoordinator coordinator(path.string(), "127.0.0.1", 1, true, true, seams);
  coordinator._watch_loop(stop);
  EXPECT_THAT(coordinator.logs(), ElementsAre("watch-loop source=mock poll=0s", "inserted=1"));
  // Counts by source, proving the reconciled event kept "sidebar-outgoing".
  EXPECT_EQ(EventStore(dir / "runtime/bridge.db").total_event_count("sidebar-outgoing"), 1);
}

TEST(DesktopServerWait, TestsTheDeadlineBeforeEachAttempt) {
  struct Case {
    const char* title;
    ms timeout;
    int answers_at;  // the attempt that gets status 200; 0: none does
    int attempts;
    ms elapsed;
  };
  // Every attempt takes its whole 1.5 s time-out; a failed one is followed by 0.2 s.
  const Case kCases[] = {
      {"never answers: the last attempt starts before the deadline and ends "
       "past it",
       10000ms, 0, 6, 10200ms},
      {"answers at the third attempt: no pause after it", 10000ms, 3, 3, 4900ms},
      {"no time at all: no attempt", 0ms, 1, 0, 0ms},
  };
  for (const Case& c : kCases) {
    // The fake clock starts at zero; only sleep and probe advance it, so elapsed time is exact.
    ms clock{0};
    int attempts = 0;
    std::vector<std::string> urls;
    DesktopSeams seams = quiet_seams();
    seams.now = [&] { return std::chrono::steady_clock::time_point(clock); };
    seams.sleep = [&](ms pause) {
      EXPECT_EQ(pause, 200ms);
      clock += pause;
    };
    seams.probe = [&](const std::string& url, ms timeout) {
      EXPECT_EQ(timeout, 1500ms);
      urls.push_back(url);
      clock += timeout;
      // True only on attempt answers_at; 0 never matches, since the count starts at 1.
      return ++attempts == c.answers_at;
    };
    DesktopCoordinator coordinator("unused.json", "0.0.0.0", 8800, true, true, seams);
    // In the first case attempts start at 0, 1700, 3400, 5100, 6800 and 8500ms. After the sixth
    // attempt and its pause the clock reads 10200, past the 10000 deadline, so there is no
    // seventh.
    coordinator._wait_for_server(c.timeout);
    EXPECT_EQ(attempts, c.attempts) << c.title;
    EXPECT_EQ(clock, c.elapsed) << c.title;
    for (const std::string& url : urls)
      EXPECT_EQ(url, "http://127.0.0.1:8800/api/auth/status") << c.title;
  }
}

// Answers every connection with the given status line, then closes it.
class FixedStatusServer {
 public:
  // Binding port 0 lets the kernel choose a free loopback port, read back with getsockname.
  explicit FixedStatusServer(std::string status_line) : status_line_(std::move(status_line)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 8) != 0)
      throw std::runtime_error("cannot listen");
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port = ntohs(address.sin_port);
    // Serves one connection at a time on its own thread until accept fails or stopping_ is set.
    thread_ = std::thread([this] {
      while (true) {
        const int client = ::accept(fd_, nullptr, nullptr);
        if (client < 0 || stopping_) {
          if (client >= 0) ::close(client);
          return;
        }
        char request[4096];
        (void)::recv(client, request, sizeof request, 0);
        // The status line, then an empty body declared by Content-Length 0.
        const std::string reply = status_line_ + "\r\nContent-Length: 0\r\n\r\n";
        (void)::send(client, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(client);
      }
    });
  }
  ~FixedStatusServer() {
    // Set before shutdown so an accept woken by it, or a late connection, sees the flag and exits.
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Joined last; the thread ends because the shut-down socket makes accept fail.
    thread_.join();
  }

  std::int64_t port = 0;

 private:
  std::string status_line_;
  int fd_ = -1;
  // Atomic because the accept thread reads it while the destructor writes it.
  std::atomic<bool> stopping_ = false;
  std::thread thread_;
};

TEST(DesktopServerProbe, OnlyStatus200CountsAsAnExistingServer) {
  TempDir dir;
  write_text(dir / "bridge.config.json", document("mock", 5));
  // Port 0 picks a free port; port() reports the real one.
  CompanionServer companion(
      {.host = "127.0.0.1", .port = 0, .config_path = (dir / "bridge.config.json").string()});
  FixedStatusServer failing("HTTP/1.0 503 Service Unavailable");
  struct Case {
    const char* title;
    std::int64_t port;
    bool expected;
  };
  const Case kCases[] = {
      {"a companion server answers", companion.port(), true},
      {"an error status", failing.port, false},
      {"nothing listens", testing::free_loopback_port(), false},
  };
  for (const Case& c : kCases) {
    // Any host: the probe always goes to loopback.
    DesktopCoordinator coordinator("unused.json", "192.0.2.7", c.port, true, true, quiet_seams());
    // The display URL also uses loopback with the given port.
    EXPECT_EQ(coordinator._display_url(), "http://127.0.0.1:" + std::to_string(c.port));
    EXPECT_EQ(coordinator._has_existing_server(), c.expected) << c.title;
  }
}

// The names of this process's threads (Linux); empty elsewhere.
std::set<std::string> thread_names() {
  std::set<std::string> names;
  std::error_code ec;
  // The error_code overload yields an empty set where /proc is absent instead of throwing.
  for (const auto& task : fs::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  return names;
}

// Only HttpError counts as not serving; any status other than 200 also gives false.
bool serves(std::int64_t port) {
  try {
    return http_get("http://127.0.0.1:" + std::to_string(port) + "/api/auth/status", 2000ms)
               .status == 200;
  } catch (const HttpError&) {
    return false;
  }
}

class DesktopRun : public ::testing::Test {
 protected:
  DesktopRun() { write_text(config_path(), document("mock", 1)); }

  std::string config_path() const { return (dir_ / "bridge.config.json").string(); }
  fs::path opened_file() const { return dir_ / "opened.txt"; }

  TempDir dir_;
  ScopedEnv tools_{"KESTRUNE_TOOL_DIR", KESTRUNE_TEST_TOOLS};
  // Declared after dir_, because its initializer calls opened_file(), which reads dir_.
  ScopedEnv opened_{"KESTRUNE_TEST_OPENED", opened_file().string()};
};

TEST_F(DesktopRun, TheWindowShowsTheLocalServerAndClosingItStopsTheThreads) {
  const std::int64_t port = testing::free_loopback_port();
  std::optional<NativeWindowOptions> shown;
  std::set<std::string> names_while_shown;
  bool served_while_shown = false;
  DesktopSeams seams = quiet_seams();
  // The callback runs inside run while the window would be open, so it samples threads and the
  // server then; returning stands for closing the window.
  seams.show_window = [&](const NativeWindowOptions& options) {
    shown = options;
    names_while_shown = thread_names();
    served_while_shown = serves(port);
  };
  DesktopCoordinator coordinator(config_path(), "127.0.0.1", port, true, true, seams);
  // Never asks to stop: run must end because the window closed.
  const ScriptedStop never({}, [] { return false; });
  coordinator.run(never);

  ASSERT_TRUE(shown.has_value());
  EXPECT_EQ(shown->title, "Kestrune 微信工作助理");
  EXPECT_EQ(shown->url, "http://127.0.0.1:" + std::to_string(port));
  EXPECT_EQ(std::vector<int>({shown->width, shown->height, shown->min_width, shown->min_height}),
            std::vector<int>({1220, 860, 980, 720}));
  EXPECT_TRUE(served_while_shown);
  if (fs::exists("/proc/self/task")) {
    EXPECT_THAT(names_while_shown, AllOf(Contains("ombrisk-watch"), Contains("ombrisk-ui")));
    // After run returns, both threads are gone.
    EXPECT_THAT(thread_names(), AllOf(Not(Contains("ombrisk-watch")), Not(Contains("ombrisk-ui"))));
  }
  EXPECT_FALSE(serves(port)) << "the server stops with the window";
  EXPECT_FALSE(fs::exists(opened_file())) << "no browser while a window was shown";
}

TEST_F(DesktopRun, ASecondInstanceUsesTheServerThatAnswersAndStartsNone) {
  // Serves the same document, standing in for a first instance already running.
  CompanionServer first({.host = "127.0.0.1", .port = 0, .config_path = config_path()});
  std::set<std::string> names_while_shown;
  DesktopSeams seams = quiet_seams();
  seams.show_window = [&](const NativeWindowOptions&) { names_while_shown = thread_names(); };
  DesktopCoordinator second(config_path(), "127.0.0.1", first.port(), true, true, seams);
  const ScriptedStop never({}, [] { return false; });
  second.run(never);
  if (fs::exists("/proc/self/task")) {
    EXPECT_THAT(names_while_shown, Contains("ombrisk-watch")) << "its own watch loop runs";
    // The probe found status 200, so no second UI server is started.
    EXPECT_THAT(names_while_shown, Not(Contains("ombrisk-ui")));
  }
  // The second instance leaves the first one's server running.
  EXPECT_TRUE(serves(first.port()));
}

TEST_F(DesktopRun, WithoutAWindowItLogsWhyOpensTheBrowserUnlessToldNotToAndIdles) {
  for (const bool open_browser : {true, false}) {
    fs::remove(opened_file());
    const std::int64_t port = testing::free_loopback_port();
    DesktopSeams seams = quiet_seams();
    // Throwing NativeWindowUnavailable sends run to its fallback: log the reason, maybe open the
    // browser, then idle on the stop token.
    seams.show_window = [](const NativeWindowOptions&) {
      throw NativeWindowUnavailable("no display to open");
    };
    DesktopCoordinator coordinator(config_path(), "127.0.0.1", port, open_browser, true, seams);
    bool served_while_idle = false;
    // Three idle steps, then the stop a signal would give.
    ScriptedStop stop([&](std::size_t) { served_while_idle = served_while_idle || serves(port); },
                      [&] { return stop.pauses.size() >= 3; });
    coordinator.run(stop);

    // Idle steps pause one second each.
    EXPECT_THAT(stop.pauses, ElementsAre(1000ms, 1000ms, 1000ms));
    EXPECT_THAT(coordinator.logs(), Contains("native-window-unavailable: no display to open"));
    EXPECT_TRUE(served_while_idle);
    if (open_browser) {
      // The opener runs detached; give it a moment to write.
      for (int i = 0; i < 200 && !fs::exists(opened_file()); ++i) std::this_thread::sleep_for(25ms);
      EXPECT_EQ(testing::read_text(opened_file()),
                "http://127.0.0.1:" + std::to_string(port) + "\n");
    } else {
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(fs::exists(opened_file()));
    }
  }
}

TEST_F(DesktopRun, AConfigurationErrorOrAPortNoWindowCanReachEndsRunBeforeAnyThreadStarts) {
  struct Case {
    const char* title;
    std::string config_path;
    std::int64_t port;
    Matcher<std::string> message;
  };
  // Every case must fail before any window, log line or thread.
  const Case kCases[] = {
      {"missing document", (dir_ / "missing.json").string(), testing::free_loopback_port(),
       HasSubstr("missing.json")},
      // The server would take any free port, and the window would not know which.
      {"port 0", config_path(), 0, "desktop: the port must be 1-65535, not 0"},
      {"port beyond 65535", config_path(), 99999, "desktop: the port must be 1-65535, not 99999"},
      {"negative port", config_path(), -1, "desktop: the port must be 1-65535, not -1"},
  };
  for (const Case& c : kCases) {
    bool shown = false;
    DesktopSeams seams = quiet_seams();
    seams.show_window = [&](const NativeWindowOptions&) { shown = true; };
    DesktopCoordinator coordinator(c.config_path, "127.0.0.1", c.port, true, true, seams);
    const ScriptedStop never({}, [] { return false; });
    try {
      coordinator.run(never);
      // With a window that returns at once and a token that never stops, returning normally means
      // no error was raised.
      ADD_FAILURE() << c.title << ": run returned";
    } catch (const UserError& error) {
      EXPECT_THAT(error.what(), c.message) << c.title;
    }
    EXPECT_FALSE(shown) << c.title;
    // Nothing is logged before the check fails.
    EXPECT_THAT(coordinator.logs(), IsEmpty()) << c.title;
    EXPECT_THAT(thread_names(), AllOf(Not(Contains("ombrisk-watch")), Not(Contains("ombrisk-ui"))))
        << c.title;
  }
}

TEST(DesktopLog, KeepsTheNewestLinesAndEchoesEachOne) {
  std::ostringstream echo;
  // Keeps at most 3 lines; the echo stream still gets every line.
  DesktopLog log(&echo, 3);
  for (const char* line : {"a", "b", "c", "d", "e"}) log.append(line);
  EXPECT_THAT(log.lines(), ElementsAre("c", "d", "e"));
  EXPECT_EQ(echo.str(), "a\nb\nc\nd\ne\n");
}

}  // namespace
}  // namespace kestrune
