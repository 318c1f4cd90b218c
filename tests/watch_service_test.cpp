#include "watch_service.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "support/raw_sqlite.hpp"
#include "support/test_support.hpp"

namespace kestrune {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Records what the service tells it; asks for a stop after a given number of passes.
class RecordingSink : public WatchSink {
 public:
  RecordingSink(StopFlag& stop, int passes) : stop_(stop), passes_left_(passes) {}

  void watcher_started(const BridgeConfig& config) override {
    lines.push_back("started " + config.source);
  }
  void pass_finished(const WatchPassReport& report) override {
    lines.push_back("inserted " + std::to_string(report.inserted));
    count_pass();
  }
  void pass_failed(const std::exception& error) override {
    lines.push_back(std::string("failed ") + error.what());
    count_pass();
  }
  void stopped() override { lines.push_back("stopped"); }

  std::vector<std::string> lines;

 private:
  void count_pass() {
    if (--passes_left_ == 0) stop_.request_stop();
  }
  StopFlag& stop_;
  int passes_left_;
};

// One message per poll, from the chat named by the configuration it polls with.
class EchoWatcher : public Watcher {
 public:
  using Watcher::Watcher;
  std::vector<MessageEvent> poll() override {
    if (config().source == "broken") throw std::runtime_error("source broke");
    ++polls_;
    return {MessageEvent{.session_name = config().allowlist.at(0).name,
                         .session_kind = "contact",
                         .sender_name = "x",
                         .sent_at = {2026, 3, 1, 9, 0, polls_},
                         .content = "hi",
                         .source = "mock"}};
  }

 private:
  int polls_ = 0;
};

// Also finds one reply of the user's own in every reconciliation.
class EchoAndReplyWatcher : public EchoWatcher {
 public:
  using EchoWatcher::EchoWatcher;
  std::vector<MessageEvent> reconcile() override {
    ++replies_;
    return {MessageEvent{.session_name = config().allowlist.at(0).name,
                         .session_kind = "contact",
                         .sender_name = "我",
                         .sent_at = {2026, 3, 1, 10, 0, replies_},
                         .content = "ok",
                         .source = "sidebar-outgoing"}};
  }

 private:
  int replies_ = 0;
};

BridgeConfig config_for(const testing::TempDir& dir, std::string source, std::string chat) {
  BridgeConfig config;
  config.db_path = (dir / "bridge.db").string();
  config.source = std::move(source);
  config.poll_seconds = 0;
  config.allowlist = {{.name = std::move(chat), .kind = "contact"}};
  return config;
}

TEST(WatchService, ReloadsEachPassRebuildsOnANewSourceAndGoesOnAfterErrors) {
  testing::TempDir dir;
  EventStore(dir / "bridge.db").ensure_schema();
  // The configuration as a file would give it, pass by pass.
  const std::vector<BridgeConfig> documents = {
      config_for(dir, "mock", "张三"), config_for(dir, "mock", "李四"),
      config_for(dir, "broken", "李四"), config_for(dir, "mock", "王五")};
  std::size_t pass = 0;
  int builds = 0;
  StopFlag stop;
  RecordingSink sink(stop, static_cast<int>(documents.size()) + 1);
  WatchStages stages;
  stages.push_back(filter_stage());
  stages.push_back(store_stage());
  WatchService service(make_snapshot(documents[0]), std::move(stages), sink,
                       {.errors = WatchErrors::report_and_continue,
                        .reload =
                            [&] {
                              if (pass == documents.size()) throw ConfigError("file gone");
                              return make_snapshot(documents[pass++]);
                            },
                        .make_watcher =
                            [&](const ConfigSnapshot& config) {
                              ++builds;
                              return std::make_unique<EchoWatcher>(config);
                            }});
  service.run(stop);

  EXPECT_THAT(sink.lines, ElementsAre("started mock", "inserted 1", "inserted 1", "started broken",
                                      "failed source broke", "started mock", "inserted 1",
                                      "failed file gone", "stopped"));
  EXPECT_EQ(builds, 3);
  // The failed reload kept the last configuration that loaded.
  EXPECT_EQ(service.config()->allowlist.at(0).name, "王五");
  EXPECT_EQ(EventStore(dir / "bridge.db").total_event_count(), 3);
}

TEST(WatchService, PropagatesErrorsWhenAskedTo) {
  testing::TempDir dir;
  StopFlag stop;
  RecordingSink sink(stop, 10);
  WatchService service(make_snapshot(config_for(dir, "broken", "张三")), {}, sink,
                       {.make_watcher = [](const ConfigSnapshot& config) {
                         return std::make_unique<EchoWatcher>(config);
                       }});
  EXPECT_THROW(service.run(stop), std::runtime_error);
  EXPECT_THAT(sink.lines, ElementsAre("started broken"));
}

TEST(WatchService, AReplacedConfigurationReachesTheNextPassAndAStopEndsThePauseAtOnce) {
  testing::TempDir dir;
  EventStore(dir / "bridge.db").ensure_schema();
  BridgeConfig slow = config_for(dir, "mock", "张三");
  slow.poll_seconds = 3600;
  StopFlag stop;
  RecordingSink sink(stop, 0);
  WatchStages stages;
  stages.push_back(filter_stage());
  stages.push_back(store_stage());
  WatchService service(make_snapshot(slow), std::move(stages), sink,
                       {.make_watcher = [](const ConfigSnapshot& config) {
                         return std::make_unique<EchoWatcher>(config);
                       }});
  const auto started = std::chrono::steady_clock::now();
  std::thread loop([&] { service.run(stop); });
  // Another thread swaps the configuration while the loop pauses, then stops it.
  while (EventStore(dir / "bridge.db").total_event_count() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  service.replace_config(make_snapshot(config_for(dir, "mock", "李四")));
  stop.request_stop();
  loop.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(service.config()->allowlist.at(0).name, "李四");
  EXPECT_EQ(sink.lines.back(), "stopped");
}

TEST(WatchService, ABusyStoreIsReportedEvenWhenPropagatingAndTheBatchIsStoredLater) {
  testing::TempDir dir;
  EventStore(dir / "bridge.db").ensure_schema();
  // Another process holds the write lock past the store's five-second busy wait.
  testing::RawDb db = testing::open_raw(dir / "bridge.db");
  testing::exec_raw(db.get(), "BEGIN IMMEDIATE");
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5500));
    testing::exec_raw(db.get(), "COMMIT");
  });
  StopFlag stop;
  RecordingSink sink(stop, 3);
  WatchStages stages;
  stages.push_back(reconcile_stage());
  stages.push_back(store_stage());
  WatchService service(make_snapshot(config_for(dir, "mock", "张三")), std::move(stages), sink,
                       {.make_watcher = [](const ConfigSnapshot& config) {
                         return std::make_unique<EchoAndReplyWatcher>(config);
                       }});
  service.run(stop);
  release.join();

  ASSERT_EQ(sink.lines.size(), 5u);
  EXPECT_THAT(sink.lines[1], HasSubstr("database is locked"));
  // The message polled and the reply found in the failed pass are stored with the next one.
  EXPECT_THAT(sink.lines,
              ElementsAre("started mock", sink.lines[1], "inserted 4", "inserted 2", "stopped"));
  EXPECT_EQ(EventStore(dir / "bridge.db").total_event_count(), 6);
}

}  // namespace
}  // namespace kestrune
