#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "store.hpp"
#include "support/background_process.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using testing::BackgroundKestrune;
using testing::run_kestrune;
using testing::TempDir;

// A document with the mock source and one contact, as a user would write it.
void write_config(const fs::path& dir, const std::string& source, int poll_seconds,
                  const std::string& allowlist = R"([{"name": "张三", "kind": "contact"}])") {
  testing::write_text(dir / "bridge.config.json",
                      R"({"watch": {"source": ")" + source + R"(", "poll_seconds": )" +
                          std::to_string(poll_seconds) + R"(}, "allowlist": )" + allowlist + "}");
}

std::int64_t stored_events(const fs::path& dir) {
  return EventStore(dir / "runtime/bridge.db").total_event_count();
}

// True once the watch loop's first pass has stored both samples; the database may not even
// have its tables yet when the process has just started.
bool first_pass_stored(const fs::path& dir) {
  if (!fs::exists(dir / "runtime/bridge.db")) return false;
  try {
    return stored_events(dir) >= 2;
  } catch (const StoreError&) {
    return false;
  }
}

TEST(ImportMock, StarterDocumentRoundTrip) {
  // The second run finds the same two messages only when both runs take their time stamp in
  // one second. The stored external ids tell whether they did; otherwise the pair is repeated
  // (a slow, sanitised build may never manage it).
  for (int attempt = 0; attempt < 5; ++attempt) {
    TempDir home;
    const fs::path work = home / "work";
    ASSERT_EQ(run_kestrune({"init", "--dir", work.string()}, home.path(), home.path()).exit_code,
              0);
    const ToolRun first = run_kestrune({"import-mock"}, work, home.path());
    const ToolRun second = run_kestrune({"import-mock"}, work, home.path());
    const std::string db = (work / "runtime/bridge.db").string();
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_EQ(first.stdout_text, "Inserted 2 mock events into " + db + "\n");
    ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
    std::set<std::string> ids;
    for (const StoredEvent& row : EventStore(db).recent_voice_candidates(72, 120))
      ids.insert(row.event.external_id.value_or(""));
    if (ids.size() == 4) {
      EXPECT_EQ(second.stdout_text, "Inserted 2 mock events into " + db + "\n");
      continue;
    }
    EXPECT_EQ(ids.size(), 2u);
    EXPECT_EQ(second.stdout_text, "Inserted 0 mock events into " + db + "\n");
    return;
  }
  GTEST_SKIP() << "no pair of runs fell into one second";
}

TEST(WatchOnce, ReportsThePass) {
  struct Case {
    const char* title;
    std::string allowlist;
    const char* expected;
  };
  const Case cases[] = {
      {"a contact keeps both samples", R"([{"name": "张三", "kind": "contact"}])",
       "Inserted 2 events.\n"},
      // The samples claim to come from a contact, so a group entry's name finds no entry.
      {"a group entry keeps nothing", R"([{"name": "工程群", "kind": "group"}])",
       "Inserted 0 events.\n"},
      {"no allowlist", "[]", "Inserted 0 events.\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_config(dir.path(), "mock", 5, c.allowlist);
    const ToolRun run = run_kestrune({"watch", "--once"}, dir.path(), dir.path());
    EXPECT_EQ(run.exit_code, 0) << c.title << ": " << run.stderr_text;
    EXPECT_EQ(run.stdout_text, c.expected) << c.title;
  }
}

TEST(Watch, SourceErrorsEndTheCommandOnStandardError) {
  struct Case {
    const char* source;
    const char* message;
  };
  const Case cases[] = {
      {"Mock", "Unsupported watcher source: Mock\n"},
      {"accessibility", "Accessibility watcher is currently supported on macOS only.\n"},
      {"notification",
       "Notification watcher is not implemented yet. Next step: probe whether your macOS WeChat "
       "notifications expose sender names and preview text to a local script.\n"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_config(dir.path(), c.source, 5);
    for (const bool once : {true, false}) {
      const ToolRun run = once ? run_kestrune({"watch", "--once"}, dir.path(), dir.path())
                               : run_kestrune({"watch"}, dir.path(), dir.path());
      EXPECT_EQ(run.exit_code, 1) << c.source;
      EXPECT_EQ(run.stderr_text, c.message) << c.source;
      // The loop announces itself before the placeholder's first poll fails.
      if (once || std::string(c.source) != "notification") {
        EXPECT_EQ(run.stdout_text, "") << c.source;
      }
    }
  }
}

TEST(WatchOnce, OcrSourceStoresAVisiblePreviewOnce) {
  TempDir dir;
  write_config(dir.path(), "ocr", 5);
  testing::StandInTools tools;
  tools.set("KESTRUNE_TEST_OCR_LINES", "张三\t0.2\t0.90\t0.3\t0.03\n在吗\t0.2\t0.86\t0.5\t0.03\n");
  for (const char* expected : {"Inserted 1 events.\n", "Inserted 0 events.\n"}) {
    const ToolRun run = run_kestrune({"watch", "--once"}, dir.path(), dir.path());
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, expected);
  }
  EXPECT_EQ(stored_events(dir.path()), 1);
  EXPECT_TRUE(fs::exists(dir / "runtime/ocr_preview_first_seen.json"));

  tools.set("KESTRUNE_TEST_SCREENCAPTURE_MODE", "fail");
  tools.set("KESTRUNE_TEST_SCREENCAPTURE_STDERR", "could not create image from display");
  const ToolRun denied = run_kestrune({"watch"}, dir.path(), dir.path());
  EXPECT_EQ(denied.exit_code, 1);
  EXPECT_EQ(denied.stdout_text,
            "Watching with source=ocr every 5s. Press Ctrl+C to stop.\n"
            "could not create image from display\n"
            "Open System Settings > Privacy & Security > Screen Recording, and allow your "
            "terminal or Codex.\n");
}

TEST(Watch, StopsCleanlyOnInterruptAndTerminate) {
  struct Case {
    int signal_number;
    int poll_seconds;
    std::chrono::milliseconds settle;  // how long the loop runs on before the signal
  };
  // A short pause lets further passes run (they must print nothing); a long one shows that
  // the signal wakes the pause at once instead of after poll_seconds.
  const Case cases[] = {
      {SIGINT, 1, std::chrono::milliseconds(2500)},
      {SIGTERM, 1, std::chrono::milliseconds(2500)},
      {SIGINT, 60, std::chrono::milliseconds(0)},
      {SIGTERM, 60, std::chrono::milliseconds(0)},
  };
  for (const Case& c : cases) {
    const std::string title = std::string(strsignal(c.signal_number)) + " with a " +
                              std::to_string(c.poll_seconds) + "s pause";
    TempDir dir;
    write_config(dir.path(), "mock", c.poll_seconds);
    BackgroundKestrune watch({"watch"}, dir.path(), dir.path());
    watch.pid();
    // The first pass has stored its rows once they can be counted.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!first_pass_stored(dir.path())) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << title;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(c.settle);
    const auto signalled = std::chrono::steady_clock::now();
    watch.send(c.signal_number);
    const ToolRun run = watch.wait();
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, std::chrono::seconds(20)) << title;
    EXPECT_EQ(run.outcome, ToolRun::Outcome::exited) << title;
    EXPECT_EQ(run.exit_code, 0) << title << ": " << run.stderr_text;
    EXPECT_EQ(run.stdout_text, "Watching with source=mock every " + std::to_string(c.poll_seconds) +
                                   "s. Press Ctrl+C to stop.\nInserted 2 events.\n\nStopped.\n")
        << title;
    EXPECT_EQ(stored_events(dir.path()), 2) << title;
  }
}

}  // namespace
}  // namespace kestrune
