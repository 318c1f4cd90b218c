// One store sync over 1,000 voice rows that wait for their audio, with an empty voice inbox
// and no WeChat data root: every row is searched for and stays pending, and no process may be
// started for any of them.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "local_time.hpp"
#include "models.hpp"
#include "store.hpp"
#include "voice.hpp"

namespace fs = std::filesystem;

namespace {

constexpr int kRows = 1000;

class BenchFolder {
 public:
  BenchFolder() {
    std::string pattern = (fs::temp_directory_path() / "kestrune-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~BenchFolder() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  BenchFolder(const BenchFolder&) = delete;
  BenchFolder& operator=(const BenchFolder&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_SyncPendingRowsWithoutAudio(benchmark::State& state) {
  BenchFolder folder;
  kestrune::BridgeConfig config;
  config.db_path = (folder.path() / "bridge.db").string();
  config.voice.inbox_dir = (folder.path() / "voice_inbox").string();
  config.voice.storage_dir = (folder.path() / "voice_messages").string();
  fs::create_directories(config.voice.inbox_dir);
  kestrune::EventStore store(config.db_path);
  store.ensure_schema();

  const kestrune::LocalDateTime now = kestrune::now_local();
  std::vector<kestrune::MessageEvent> events;
  for (int i = 0; i < kRows; ++i) {
    events.push_back({.session_name = "项目群 " + std::to_string(i % 20),
                      .session_kind = "group",
                      .sender_name = "张三",
                      .sent_at = kestrune::add_seconds(now, -60 * i),
                      .content = "[语音消息]",
                      .source = "notification-db",
                      .external_id = "notif-" + std::to_string(i),
                      .content_type = "voice",
                      .transcript = {.status = kestrune::TranscriptStatus::pending_audio}});
  }
  if (store.insert_events(events) != kRows) {
    state.SkipWithError("could not insert the rows");
    return;
  }

  std::uint64_t started = 0;
  const kestrune::VoicePassOptions options{
      .on_tool_start = [&started](const std::vector<std::string>&) { ++started; }};
  int updated = 0;
  for (auto _ : state) {
    updated = kestrune::sync_voice_for_store(config, store, 72, kRows, options);
    benchmark::DoNotOptimize(updated);
  }
  state.counters["rows"] = kRows;
  state.counters["updated"] = updated;
  state.counters["processes_started"] = static_cast<double>(started);
  if (started != 0) state.SkipWithError("the sync started processes");
  if (updated != 0) state.SkipWithError("rows without audio were rewritten");
}
BENCHMARK(BM_SyncPendingRowsWithoutAudio)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
