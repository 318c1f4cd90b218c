/*
 * Tests the voice-message stage, from spotting a voice placeholder in message text to a transcript
 * stored on the row. Along the way a recording near the send time is found in an inbox folder, a
 * resource index database and a walk of the data root, then copied into storage, converted with
 * ffmpeg and transcribed with swift. Each fixture works in its own temporary folder and uses
 * environment variables to point the tool folder and two log files at test tools, so tests can
 * count how many probes and transcriptions really ran. One second of real sine audio is made once
 * per suite and copied wherever a recording is needed, with its modification time set relative to
 * the fixed send time. The later tests drive the per-event status machine, stop requests, and the
 * store-wide sync over stored rows.
 */
#include "voice.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "files.hpp"
#include "gcc_workarounds.hpp"
#include "json_io.hpp"
#include "support/background_process.hpp"
#include "support/raw_sqlite.hpp"
#include "support/test_support.hpp"
#include "text.hpp"
#include "tool_runner.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace kestrune {
namespace {

using testing::exec_raw;
using testing::open_raw;
using testing::read_text;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_text;

// Every offset given to audio_at and every expected staged name ("20240305-093012_...") is derived
// from this send time.
const LocalDateTime kSentAt{2024, 3, 5, 9, 30, 12};
// The filter test reads its log back as one probed path per line and expects exactly the files
// that pass the cheap checks to be taken, so this tool reports audio for whatever it is asked
// about.
const std::string kStandInProbe = std::string(KESTRUNE_TEST_TOOLS) + "/ffprobe-says-audio";
// Used only together with a 300 ms time-out, so the cases that pick it end in a time-out error
// instead of blocking the test.
const std::string kHangingTool = std::string(KESTRUNE_TEST_TOOLS) + "/hang";
// Logs each probe like kStandInProbe, but finds no audio; may be held until a file appears.
const std::string kNoAudioProbe = std::string(KESTRUNE_TEST_TOOLS) + "/ffprobe-finds-no-audio";

// Base second for all offsets; audio_at and the sync tests subtract it to turn a row's own send
// time into an offset.
std::int64_t sent_unix() { return to_unix(kSentAt); }

// Sets access and modification time to the same instant, nanoseconds included. A failed ASSERT
// here returns only from this helper and marks the test failed; the caller goes on.
void set_mtime(const fs::path& path, std::int64_t unix_seconds, long nanos = 0) {
  const timespec times[2] = {{unix_seconds, nanos}, {unix_seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Splits on newlines without yielding a trailing empty line: "a\nb\n" and "a\nb" both give
// {"a","b"}. A log that no tool has written yet gives an empty list, so counts start at zero.
std::vector<std::string> read_lines(const fs::path& path) {
  std::vector<std::string> lines;
  if (!fs::exists(path)) return lines;
  const std::string content = read_text(path);
  std::size_t start = 0;
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    // On the last piece, end is npos and end - start wraps to a huge count, which substr clamps to
    // the rest of the string.
    lines.push_back(content.substr(start, end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// Whether done() came true within 30 s.
bool eventually(const std::function<bool()>& done) {
  // Polls every 10 ms against a steady clock, so changes to the wall clock cannot shorten or
  // stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// File names only, so expected lists do not depend on the temporary folder's path.
std::vector<std::string> names(const std::vector<fs::path>& paths) {
  std::vector<std::string> out;
  for (const fs::path& p : paths) out.push_back(p.filename().string());
  return out;
}

// Everything a voice test touches lives in one temporary folder: the inbox, the voice
// storage, WeChat's data root and the logs of the stand-in tools. One second of real audio
// is made once for all tests.
struct VoiceFixture {
  // Lives in the suite-wide folder that VoiceTest::SetUpTestSuite fills, so it is valid only
  // inside that suite, including the VoiceFixture objects that tests build by hand.
  static fs::path sine() { return audio_dir_->path() / "sine.m4a"; }

  // Storage and inbox both point into this fixture's folder, but only the inbox is created. The
  // storage folder is left to the code under test, or to the test itself when it puts files there
  // first.
  VoiceFixture() {
    config_.voice.storage_dir = (dir_ / "voice_messages").string();
    config_.voice.inbox_dir = (dir_ / "inbox").string();
    config_.voice.ffprobe_path = kStandInProbe;
    config_.voice.locale = "zh-CN";
    fs::create_directories(dir_ / "inbox");
  }

  // A copy of the sine file with the given modification time (seconds from the send time).
  fs::path audio_at(const fs::path& path, double offset_seconds) {
    fs::create_directories(path.parent_path());
    fs::copy_file(sine(), path, fs::copy_options::overwrite_existing);
    const double at = static_cast<double>(sent_unix()) + offset_seconds;
    const auto whole = static_cast<std::int64_t>(at >= 0 ? at : at - 1);
    set_mtime(path, whole, static_cast<long>((at - static_cast<double>(whole)) * 1e9));
    return path;
  }

  // The session name slugs to "Team_项目_A", which is why that text appears in every expected staged
  // file name.
  MessageEvent voice_event(std::string content = "[语音]") const {
    return MessageEvent{.session_name = "Team / 项目 A",
                        .session_kind = "group",
                        .sender_name = "张三",
                        .sent_at = kSentAt,
                        .content = std::move(content),
                        .source = "notification-db"};
  }

  // Each run of the stand-in swift ends with a "--" line in its log.
  int swift_runs() const {
    int runs = 0;
    // The transcriber's argument list ends in "--", and its log writes one argument per line, so
    // each "--" line counts as one run.
    for (const std::string& line : read_lines(swift_log())) runs += line == "--";
    return runs;
  }
  fs::path swift_log() const { return dir_ / "swift.log"; }
  fs::path probe_log() const { return dir_ / "probe.log"; }
  // The probe tool writes one line per run, so the line count is the number of probes.
  std::size_t probe_runs() const { return read_lines(probe_log()).size(); }

  // Small inbox files that the kNoAudioProbe stand-in finds to be no audio.
  std::vector<fs::path> silent_inbox_files(int count) {
    std::vector<fs::path> files;
    for (int i = 0; i < count; ++i) {
      files.push_back(dir_ / "inbox" / ("silent-" + std::to_string(i) + ".m4a"));
      write_text(files.back(), "not a recording");
    }
    config_.voice.ffprobe_path = kNoAudioProbe;
    return files;
  }

  // Builds the index table that the resource search reads, with a NULL path where the first of a
  // pair is empty, and points the config's data root at it. CREATE TABLE fails if the index
  // already exists, so a second call needs the file removed first.
  void make_resinfo(const std::vector<std::pair<std::optional<std::string>, std::int64_t>>& rows) {
    const fs::path index = data_root() / "MMResourceMgr" / "resInfo.sqlite";
    fs::create_directories(index.parent_path());
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(index.c_str(), &db), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE ResInfo (localSubPath TEXT, accessTime INTEGER)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    // One prepared statement serves every row: both columns are rebound on each pass and reset
    // before the next step.
    sqlite3_prepare_v2(db, "INSERT INTO ResInfo VALUES (?, ?)", -1, &stmt, nullptr);
    for (const auto& [path, access] : rows) {
      if (path)
        sqlite3_bind_text(stmt, 1, path->c_str(), -1, SQLITE_TRANSIENT);
      else
        sqlite3_bind_null(stmt, 1);
      sqlite3_bind_int64(stmt, 2, access);
      EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    // Set only after the rows are written, so a failed ASSERT above leaves the data root unset.
    config_.data_root = data_root().string();
  }
  fs::path data_root() const { return dir_ / "wechat"; }

  // Shared by all tests of the suite; created in SetUpTestSuite and dropped in TearDownTestSuite.
  static inline std::unique_ptr<TempDir> audio_dir_;
  // Declared before the ScopedEnv members because their initialisers call swift_log() and
  // probe_log(), which read dir_; members are built in declaration order.
  TempDir dir_;
  // The transcriber and other tools are looked up in this folder. The missing-transcriber test
  // empties both this and PATH to make the lookup fail.
  ScopedEnv tool_dir_{"KESTRUNE_TOOL_DIR", KESTRUNE_TEST_TOOLS};
  ScopedEnv swift_log_env_{"KESTRUNE_TEST_SWIFT_LOG", swift_log().string()};
  ScopedEnv probe_log_env_{"KESTRUNE_TEST_PROBE_LOG", probe_log().string()};
  // Unset, so each fixture starts with the transcriber's default behaviour unless a test sets a
  // mode.
  ScopedEnv swift_mode_{"KESTRUNE_TEST_SWIFT_MODE", std::nullopt};
  BridgeConfig config_;
};

class VoiceTest : public ::testing::Test, protected VoiceFixture {
 protected:
  // Makes a 440 Hz, one-second tone with the real ffmpeg, allowing 60 s on a slow machine. Every
  // audio_at copies this file.
  static void SetUpTestSuite() {
    audio_dir_ = std::make_unique<TempDir>();
    const ToolRun run = run_tool({"ffmpeg", "-v", "error", "-f", "lavfi", "-i",
                                  "sine=frequency=440:duration=1", "-y", sine().string()},
                                 {.timeout = 60s});
    ASSERT_TRUE(run.ok()) << run.start_error << run.stderr_text;
  }
  static void TearDownTestSuite() { audio_dir_.reset(); }
};

// The marker may sit inside other text and be written with full-width brackets or in any letter
// case. A bare word without brackets does not count, and a call marker anywhere in the text,
// before or after, turns the answer to false.
TEST(VoiceText, MarkersCountCaseFoldedAndCallsOverruleThem) {
  struct Case {
    const char* text;
    bool voice;
  };
  const Case cases[] = {
      {"[语音]", true},
      {"  ［语音］ ", true},
      {"张三: [语音消息]", true},
      {"发来一条语音", true},
      {"对方发送了一条语音", true},
      {"Sent A VOICE Message.", true},
      {"语音", false},
      {"[语音] 语音通话", false},
      {"视频通话 [语音]", false},
      {"", false},
      {" \u3000 ", false},
      {"hello", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_like_voice_text(c.text), c.voice) << c.text;
}

// The transcript text alone can make an event a voice event even when the content has no marker.
// The same call marker in the transcript overrules a marked content, and whitespace-only content
// with nothing else gives false.
TEST(VoiceText, EventsAreJudgedOnContentTranscriptAndSourceTogether) {
  MessageEvent by_transcript{.content = " hello ",
                             .transcript = {.text = "they sent a voice message"}};
  EXPECT_TRUE(looks_like_voice_event(by_transcript));
  MessageEvent call{
      .content = "[语音]", .source = "ocr-sidebar", .transcript = {.text = "语音通话"}};
  EXPECT_FALSE(looks_like_voice_event(call));
  EXPECT_FALSE(looks_like_voice_event(MessageEvent{.content = "  "}));
}

// Empty content and any voice marker text become the one placeholder; call text is only trimmed
// and stays otherwise as it was.
TEST(VoiceText, NormalisedContent) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", "[语音消息]"},
      {"  [语音] ", "[语音消息]"},
      {"发来一条语音", "[语音消息]"},
      {"  hello  ", "hello"},
      {" [语音] 语音通话 ", "[语音] 语音通话"},
  };
  for (const Case& c : cases) EXPECT_EQ(_normalize_voice_content(c.in), c.out) << c.in;
}

// Any run of spaces, slashes, brackets or signs collapses into one underscore, and underscores at
// either end are dropped, while hyphens and digits of any script are kept. In "Москва №٣", the
// space and the № sign together become one "_". When nothing is left, the slug is "voice".
TEST(VoiceText, SlugsKeepLettersAndDigitsOfAnyScript) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"Team / 项目 A", "Team_项目_A"}, {"  __a--b__ ", "a--b"}, {"Москва №٣", "Москва_٣"},
      {"!!! ... ???", "voice"},         {"", "voice"},           {"a\u3000b（c）", "a_b_c"},
  };
  for (const Case& c : cases) EXPECT_EQ(_safe_slug(c.in), c.out) << c.in;
}

TEST(VoiceRows, EventFromRowFillsDefaultsAndReadsBothTimeForms) {
  TempDir dir;
  const EventStore store(dir / "bridge.db");
  store.ensure_schema();
  // Rows as another writer may have left them: a blank before the time, no content type.
  exec_raw(open_raw(dir / "bridge.db").get(), R"sql(
    INSERT INTO message_events (session_name, session_kind, sender_name, sent_at, content,
                                source, external_id, content_type) VALUES
      ('s', 'contact', 'p', '2024-03-05 09:30:12', '[语音]', 'blank', NULL, ''),
      ('s', 'contact', 'p', '2024-03-05T09:30:12', '[语音]', 'iso', '', 'voice'),
      ('s', 'contact', 'p', 'yesterday', '[语音]', 'unreadable', NULL, 'voice');
  )sql");
  std::map<std::string, StoredEvent> rows;
  // The span has to reach back from today to these 2024 rows; the limit of 10 easily covers the
  // three.
  for (const StoredEvent& row : store.recent_voice_candidates(24 * 365 * 100, 10))
    rows[row.event.source] = row;
  ASSERT_EQ(rows.size(), 3u);
  const MessageEvent blank = _event_from_row(rows.at("blank"));
  EXPECT_EQ(blank.sent_at, kSentAt);
  // A blank content type is read as "text", while a NULL external id stays empty and an empty
  // string is kept as "".
  EXPECT_EQ(blank.content_type, "text");
  EXPECT_FALSE(blank.external_id.has_value());
  const MessageEvent iso = _event_from_row(rows.at("iso"));
  EXPECT_EQ(iso.sent_at, kSentAt);
  EXPECT_EQ(iso.external_id, std::optional<std::string>(""));
  EXPECT_EQ(iso.content_type, "voice");
  // A send time in neither the space nor the "T" form cannot be read, and the row is rejected with
  // StoreError rather than given a default time.
  EXPECT_THROW(_event_from_row(rows.at("unreadable")), StoreError);
}

TEST_F(VoiceTest, AudioFilterRunsTheCheapTestsFirstAndKeepsTheWindowEdges) {
  const fs::path d = dir_ / "files";
  // With a 60 s window: the edges at -60 and +60 are kept, +61 is dropped, and the fractions +60.5
  // and -59.5 show that sub-second parts count.
  audio_at(d / "edge_before.m4a", -60);
  audio_at(d / "edge_after.m4a", 60);
  audio_at(d / "inside_fraction.m4a", -59.5);
  audio_at(d / "beyond.m4a", 61);
  audio_at(d / "beyond_fraction.m4a", 60.5);
  audio_at(d / "largest.m4a", 0);
  // Resizing sets the modification time to now, so the time is put back right after; only the size
  // differs from the edge files.
  fs::resize_file(d / "largest.m4a", MAX_AUDIO_FILE_BYTES);
  set_mtime(d / "largest.m4a", sent_unix());
  audio_at(d / "too_large.m4a", 0);
  fs::resize_file(d / "too_large.m4a", MAX_AUDIO_FILE_BYTES + 1);
  set_mtime(d / "too_large.m4a", sent_unix());
  write_text(d / "empty.m4a", "");
  set_mtime(d / "empty.m4a", sent_unix());
  // Real audio under image and text extensions, with either letter case, shows that the extension
  // check runs before any probe.
  audio_at(d / "photo.JPG", 0);
  audio_at(d / "notes.Txt", 0);
  const std::vector<fs::path> paths = {
      d / "edge_before.m4a", d / "beyond.m4a",          d / "edge_after.m4a",     d / "missing.m4a",
      d / "largest.m4a",     d / "too_large.m4a",       d / "empty.m4a",          d / "photo.JPG",
      d / "notes.Txt",       d / "inside_fraction.m4a", d / "beyond_fraction.m4a"};

  // The input order is shuffled against time on purpose: the result keeps the input order, not
  // closeness.
  const auto taken = _filter_audio_candidates(paths, kSentAt, 60, kStandInProbe);

  const std::vector<std::string> expected = {"edge_before.m4a", "edge_after.m4a", "largest.m4a",
                                             "inside_fraction.m4a"};
  EXPECT_EQ(names(taken), expected);
  std::vector<std::string> probed;
  for (const std::string& line : read_lines(probe_log()))
    probed.push_back(fs::path(line).filename());
  // The probe log equals the kept list, so missing, empty, oversized, out-of-window and wrongly
  // named files were all rejected without running ffprobe.
  EXPECT_EQ(probed, expected);
}

// Only ffprobe output that parses and lists an audio stream counts. A missing file, a non-audio
// file, a tool that cannot start and a tool that never answers all give false.
TEST_F(VoiceTest, ProbeTrustsOnlyAnAudioStreamInFfprobesJson) {
  write_text(dir_ / "garbage.m4a", "not audio at all");
  struct Case {
    std::string ffprobe;
    fs::path file;
    bool audio;
  };
  const Case cases[] = {
      {"ffprobe", sine(), true},
      {"ffprobe", dir_ / "garbage.m4a", false},
      {"ffprobe", dir_ / "missing.m4a", false},
      {"/bin/echo", sine(), false},  // exit 0 but no JSON
      {"/bin/true", sine(), false},  // exit 0 and nothing printed
      {"kestrune-no-such-ffprobe", sine(), false},
      {kHangingTool, sine(), false},
  };
  for (const Case& c : cases) {
    // Only the hanging stand-in gets a short time-out; real tools may be slow on a busy machine.
    const auto timeout = c.ffprobe == kHangingTool ? 300ms : VoiceTimeouts{}.probe;
    EXPECT_EQ(_is_audio_file(c.file, c.ffprobe, timeout), c.audio) << c.ffprobe << " " << c.file;
  }
}

TEST_F(VoiceTest, InboxGivesItsTenNewestAudioFilesWhateverTheirAge) {
  const fs::path inbox = dir_ / "inbox";
  for (int i = 0; i < 12; ++i) {
    KESTRUNE_GCC_BUG_105329_BEGIN
    audio_at(inbox / ("a" + std::to_string(i) + ".m4a"), -86400.0 * 30 - i * 10);
    KESTRUNE_GCC_BUG_105329_END
  }
  // Newer than all of them but ruled out: a .txt file, an empty .amr file and a file in a
  // subfolder, which the inbox search does not enter.
  audio_at(inbox / "newest.txt", 0);
  write_text(inbox / "empty.amr", "");
  fs::create_directories(inbox / "sub");
  audio_at(inbox / "sub" / "nested.m4a", 0);

  const auto taken = _recent_inbox_files(config_, inbox, kSentAt, 180);

  const std::vector<std::string> expected = {"a0.m4a", "a1.m4a", "a2.m4a", "a3.m4a", "a4.m4a",
                                             "a5.m4a", "a6.m4a", "a7.m4a", "a8.m4a", "a9.m4a"};
  EXPECT_EQ(names(taken), expected);
  EXPECT_EQ(read_lines(probe_log()).size(), 10u);  // stops probing once ten are taken

  const fs::path missing = dir_ / "new" / "inbox";
  // A missing inbox folder gives no files and is created by the search.
  EXPECT_TRUE(_recent_inbox_files(config_, missing, kSentAt, 180).empty());
  EXPECT_TRUE(fs::is_directory(missing));
}

TEST_F(VoiceTest, ResourceIndexGivesTheFortyClosestRowsInsideTheWindow) {
  const std::int64_t t = sent_unix();
  std::vector<std::pair<std::optional<std::string>, std::int64_t>> rows;
  // 45 rows inside the window, listed farthest first so that the ordering has work to do.
  for (int i = 44; i >= 0; --i) {
    KESTRUNE_GCC_BUG_105329_BEGIN
    const fs::path file = audio_at(dir_ / "res" / ("r" + std::to_string(i) + ".m4a"), 0);
    KESTRUNE_GCC_BUG_105329_END
    rows.push_back({file.string(), t + (i % 2 == 0 ? i : -i)});
  }
  // A NULL path and an empty path are skipped without taking one of the forty places.
  rows.push_back({std::nullopt, t});
  rows.push_back({"", t});
  make_resinfo(rows);

  const auto taken = _recent_resinfo_files(config_, kSentAt, 180);

  ASSERT_EQ(taken.size(), 40u);
  for (std::size_t i = 0; i < taken.size(); ++i)
    EXPECT_EQ(taken[i].filename(), "r" + std::to_string(i) + ".m4a");

  // The access time decides the window here; the file's own time is tested afterwards.
  fs::remove(data_root() / "MMResourceMgr" / "resInfo.sqlite");
  const std::string file = (dir_ / "res" / "r0.m4a").string();
  // With a window of 180 s, only the access time of -180 lies inside; +181 and -181 are out. All
  // three rows name the same file, and the one match is returned once.
  make_resinfo({{file, t + 181}, {file, t - 181}, {file, t - 180}});
  EXPECT_EQ(_recent_resinfo_files(config_, kSentAt, 180).size(), 1u);
}

TEST_F(VoiceTest, AnUnreadableResourceIndexGivesNothing) {
  // Neither a text file nor an empty one holds the ResInfo table, and both give an empty result
  // rather than an error.
  for (const std::string content : {"not a database", ""}) {
    write_text(data_root() / "MMResourceMgr" / "resInfo.sqlite", content);
    config_.data_root = data_root().string();
    EXPECT_TRUE(_recent_resinfo_files(config_, kSentAt, 180).empty()) << content;
  }
  // A data root that does not exist gives nothing from either the index or the walk.
  config_.data_root = (dir_ / "no-such-root").string();
  EXPECT_TRUE(_recent_resinfo_files(config_, kSentAt, 180).empty());
  EXPECT_TRUE(_recent_data_root_files(config_, kSentAt, 180).empty());
}

TEST_F(VoiceTest, DataRootWalkCountsItsCapBeforeFiltering) {
  // The walk stops after 120 visited files, counted before the extension and time checks. With 119
  // fillers read first, the audio file is the 120th and is found; with 120, the cap is reached
  // before it.
  for (int fillers : {119, 120}) {
    TempDir root;
    for (int i = 0; i < fillers; ++i) {
      KESTRUNE_GCC_BUG_105329_BEGIN
      write_text(root / "MMResourceMgr" / "cache" / ("f" + std::to_string(i) + ".txt"), "x");
      KESTRUNE_GCC_BUG_105329_END
    }
    // Filed under Message, so the walk reaches it only after the MMResourceMgr fillers, as the
    // next test's order shows.
    audio_at(root / "wxid_1" / "Message" / "late.m4a", 1);
    config_.data_root = root.path().string();
    EXPECT_EQ(names(_recent_data_root_files(config_, kSentAt, 180)).size(),
              fillers == 119 ? 1u : 0u)
        << fillers;
  }
}

TEST_F(VoiceTest, DataRootWalkVisitsItsRootsInOrderAndMayMeetAFileTwice) {
  const fs::path root = data_root();
  audio_at(root / "wxid_1" / "Favorites" / "data" / "fav.m4a", 1);
  audio_at(root / "wxid_1" / "Message" / "MessageTemp" / "temp.m4a", 1);
  audio_at(root / "MMResourceMgr" / "res.m4a", 1);
  audio_at(root / "wxid_1" / "Other" / "ignored.m4a", 1);
  config_.data_root = root.string();

  const auto taken = _recent_data_root_files(config_, kSentAt, 180);

  // The order of the roots is MMResourceMgr, Message/MessageTemp, then Favorites/data; a folder
  // outside them is never read. The temp file is met once under Message and again under
  // MessageTemp, and both hits are returned.
  const std::vector<std::string> expected = {"res.m4a", "temp.m4a", "temp.m4a", "fav.m4a"};
  EXPECT_EQ(names(taken), expected);
}

TEST_F(VoiceTest, CandidateClosestToTheSendTimeWinsAndTiesGoToTheEarlierSearch) {
  struct Case {
    const char* title;
    // For the index case, the file's own time is the offset; its access time is always the send
    // time.
    double inbox, index, walk;  // offsets from the send time; NaN for "no such file"
    const char* winner;
  };
  const double none = std::nan("");
  const Case cases[] = {
      {"closest wins", 100, 50, 2, "walk.m4a"},
      {"inbox before index on a tie", 5, -5, none, "inbox.m4a"},
      {"index before walk on a tie", none, 5, -5, "index.m4a"},
      {"an old inbox file when nothing else", -86400.0 * 21, none, none, "inbox.m4a"},
      {"nothing at all", none, none, none, ""},
  };
  for (const Case& c : cases) {
    // A fresh root per case, so files from one case never compete in the next.
    TempDir root;
    config_.voice.inbox_dir = (root / "inbox").string();
    config_.data_root = (root / "wechat").string();
    fs::create_directories(root / "wechat");
    if (!std::isnan(c.inbox)) audio_at(root / "inbox" / "inbox.m4a", c.inbox);
    if (!std::isnan(c.walk)) audio_at(root / "wechat" / "u" / "Message" / "walk.m4a", c.walk);
    if (!std::isnan(c.index)) {
      const fs::path file = audio_at(root / "res" / "index.m4a", c.index);
      fs::create_directories(root / "wechat" / "MMResourceMgr");
      sqlite3* db = nullptr;
      sqlite3_open((root / "wechat" / "MMResourceMgr" / "resInfo.sqlite").c_str(), &db);
      const std::string sql =
          "CREATE TABLE ResInfo (localSubPath TEXT, accessTime INTEGER);"
          "INSERT INTO ResInfo VALUES ('" +
          file.string() + "', " + std::to_string(sent_unix()) + ");";
      EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
      sqlite3_close(db);
    }
    const auto found = _find_audio_candidate(config_, kSentAt);
    EXPECT_EQ(found ? found->filename().string() : "", c.winner) << c.title;
  }
}

TEST_F(VoiceTest, WindowIsAtLeastThirtySeconds) {
  // 10 s is raised to 30 s, and the edge at +30 is inside. Only the walk can find the file here,
  // because the inbox is empty and there is no index.
  config_.voice.audio_search_seconds = 10;
  config_.data_root = data_root().string();
  const fs::path walked = data_root() / "u" / "Message" / "late.m4a";
  audio_at(walked, 30);
  EXPECT_EQ(_find_audio_candidate(config_, kSentAt), walked);
  audio_at(walked, 31);
  EXPECT_EQ(_find_audio_candidate(config_, kSentAt), std::nullopt);
}

TEST_F(VoiceTest, FarTimesAndHugeWindowsNeitherOverflowNorLoseTheOrder) {
  // A send time past 2262 or a window near 2^63 seconds once overflowed the nanosecond
  // arithmetic (the sanitizer build stops on it); now the window is held at a thousand years.
  make_resinfo({{(data_root() / "res" / "index.m4a").string(), sent_unix()}});
  audio_at(data_root() / "res" / "index.m4a", -3600);
  audio_at(data_root() / "u" / "Message" / "walk.m4a", -7200);
  audio_at(dir_ / "inbox" / "inbox.m4a", -86400);
  struct Case {
    const char* title;
    LocalDateTime sent_at;
    std::int64_t window;
    const char* winner;
  };
  const Case kCases[] = {
      {"the year 3000, usual window", {3000, 1, 1, 0, 0, 0}, 180, "inbox.m4a"},
      {"the year 3000, widest window", {3000, 1, 1, 0, 0, 0}, INT64_MAX, "index.m4a"},
      {"usual time, widest window", kSentAt, INT64_MAX, "index.m4a"},
      {"usual time, negative window", kSentAt, INT64_MIN, "inbox.m4a"},
  };
  for (const Case& c : kCases) {
    config_.voice.audio_search_seconds = c.window;
    const auto found = _find_audio_candidate(config_, c.sent_at);
    EXPECT_EQ(found ? found->filename().string() : "", c.winner) << c.title;
  }
  // A file dated beyond 2262, whose time no nanosecond count holds, is simply far away.
  config_.voice.audio_search_seconds = INT64_MAX;
  // About 11.9e9 s after the send time, so the inbox file is 376 years away and the index file,
  // one hour away, is still closest.
  audio_at(dir_ / "inbox" / "inbox.m4a", 376 * 365.25 * 86400);
  EXPECT_EQ(_find_audio_candidate(config_, kSentAt), data_root() / "res" / "index.m4a");
}

TEST_F(VoiceTest, AFloodingProbeFindsNothingInsteadOfFillingMemory) {
  audio_at(dir_ / "inbox" / "v.m4a", 3);
  // The tool "yes" prints without end; the probe must give up with no answer within 20 s rather
  // than collect its output.
  config_.voice.ffprobe_path = "yes";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(_find_audio_candidate(config_, kSentAt), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
}

TEST_F(VoiceTest, ConversionMakesSixteenKilohertzMonoOnceAndReusesIt) {
  const fs::path source = dir_ / "voice_messages" / "x.m4a";
  fs::create_directories(source.parent_path());
  fs::copy_file(sine(), source);

  const fs::path wav = _prepare_audio_for_transcription(config_, source);

  // The WAV goes next to the source with the same stem.
  EXPECT_EQ(wav, dir_ / "voice_messages" / "x.wav");
  const ToolRun probe = run_tool({"ffprobe", "-v", "error", "-show_entries",
                                  "stream=sample_rate,channels", "-of", "json", wav.string()});
  ASSERT_TRUE(probe.ok()) << probe.stderr_text;
  const Json streams = Json::parse(probe.stdout_text)["streams"];
  EXPECT_EQ(streams[0]["sample_rate"], "16000");
  EXPECT_EQ(streams[0]["channels"], 1);
  // Exactly the source and the WAV: the conversion leaves no other file behind in the folder.
  EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(source.parent_path()), {}).size(), 2u);

  config_.voice.ffmpeg_path = "kestrune-no-such-ffmpeg";
  // With ffmpeg unable to start, an existing WAV is still returned, so it is reused instead of
  // converted again. A .wav source is returned as it is.
  EXPECT_EQ(_prepare_audio_for_transcription(config_, source), wav);
  EXPECT_EQ(_prepare_audio_for_transcription(config_, wav), wav);
}

TEST_F(VoiceTest, ConversionFailuresCarryTheirTextsAndLeaveNoWav) {
  const fs::path source = dir_ / "audio" / "broken.silk";
  write_text(source, "no audio in here");
  struct Case {
    std::string ffmpeg;
    const char* error;
    // A partial text check is used for the real ffmpeg, whose messages carry more than the
    // expected phrase.
    bool whole;  // the whole text, or a part of it
  };
  const Case cases[] = {
      {"kestrune-no-such-ffmpeg",
       "无法调用 ffmpeg: kestrune-no-such-ffmpeg: No such file or directory", true},
      {kHangingTool, "音频转码超时", true},
      {"/bin/false", "音频转码失败", true},
      // Writes part of its output, then fails: the part must not be taken for a conversion.
      {std::string(KESTRUNE_TEST_TOOLS) + "/ffmpeg-fails-midway", "disk full", true},
      {"ffmpeg", "Invalid data found when processing input", false},
  };
  for (const Case& c : cases) {
    config_.voice.ffmpeg_path = c.ffmpeg;
    const auto timeout = c.ffmpeg == kHangingTool ? 300ms : VoiceTimeouts{}.conversion;
    const TranscriptionResult result =
        _run_local_transcription(config_, source, {.timeouts = {.conversion = timeout}});
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.source, "ffmpeg");
    if (c.whole)
      EXPECT_EQ(result.error, c.error);
    else
      EXPECT_NE(result.error.find(c.error), std::string::npos) << result.error;
    // Error texts reach the event with no surrounding blanks.
    EXPECT_EQ(result.error, text::trim(result.error));
    // Even the tool that writes part of its output and then fails leaves no WAV, so no later run
    // can mistake the part for a finished conversion.
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(source.parent_path()), {}).size(), 1u)
        << c.ffmpeg << ": only the source remains";
  }
  // A failed conversion never reaches the transcriber.
  EXPECT_EQ(swift_runs(), 0);
}

TEST_F(VoiceTest, TranscriberContractAndItsOutcomes) {
  const fs::path wav = dir_ / "x.wav";
  fs::copy_file(sine(), wav);  // a .wav goes to the transcriber as it is
  config_.voice.locale = "en-US";
  struct Case {
    const char* mode;
    const char* out;
    const char* err;
    TranscriptionResult expected;
  };
  const Case cases[] = {
      {"text", "  你好 世界 ", "", {.ok = true, .text = "你好 世界", .source = "macos-speech"}},
      {"fail", "out", " no permission \n", {.error = "no permission", .source = "macos-speech"}},
      {"fail", " only stdout\n", "", {.error = "only stdout", .source = "macos-speech"}},
      {"fail", "", "  ", {.error = "本地转写失败", .source = "macos-speech"}},
      {"blank", "", "", {.error = "语音里没有识别到文字", .source = "macos-speech"}},
      {"hang", "", "", {.error = "本地转写超时", .source = "macos-speech"}},
  };
  for (const Case& c : cases) {
    ScopedEnv mode("KESTRUNE_TEST_SWIFT_MODE", c.mode);
    ScopedEnv transcript("KESTRUNE_TEST_SWIFT_TEXT", c.out);
    // The same value feeds the transcript and raw stdout, so the text and fail modes each read the
    // one they use.
    ScopedEnv out("KESTRUNE_TEST_SWIFT_STDOUT", c.out);
    ScopedEnv err("KESTRUNE_TEST_SWIFT_STDERR", c.err);
    const auto timeout = std::string(c.mode) == "hang" ? 300ms : VoiceTimeouts{}.transcription;
    EXPECT_EQ(_run_local_transcription(config_, wav, {.timeouts = {.transcription = timeout}}),
              c.expected)
        << c.mode << " " << c.out << c.err;
  }
  const std::vector<std::string> expected_args = {
      "-framework",
      "Speech",
      "-framework",
      "AVFoundation",
      (fs::path(KESTRUNE_SOURCE_DIR) / "bin" / "transcribe_audio.swift").string(),
      "--input",
      wav.string(),
      "--locale",
      "en-US",
      "--"};
  const std::vector<std::string> lines = read_lines(swift_log());
  ASSERT_GE(lines.size(), expected_args.size());
  // Only the first run's lines are compared: the script path, the input file, the locale from
  // config_ (en-US here), then "--".
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + expected_args.size()),
            expected_args);
}

TEST_F(VoiceTest, MissingTranscriberIsReportedAsNotStarted) {
  const fs::path wav = dir_ / "x.wav";
  fs::copy_file(sine(), wav);
  TempDir empty;
  // Emptying both the tool folder and PATH leaves swift nowhere to be found, so it cannot start at
  // all.
  ScopedEnv tools("KESTRUNE_TOOL_DIR", empty.path().string());
  ScopedEnv path("PATH", empty.path().string());
  const TranscriptionResult result = _run_local_transcription(config_, wav);
  EXPECT_FALSE(result.ok);
  // Not-started errors carry a fixed prefix followed by the tool name and the system's reason.
  EXPECT_TRUE(result.error.starts_with("无法调用本地转写器: swift: ")) << result.error;
  EXPECT_EQ(result.source, "macos-speech");
}

TEST_F(VoiceTest, StagedCopyKeepsContentTimeAndPermissionsAndCountsFromTwo) {
  const fs::path source = dir_ / "wechat" / "msg.silk";
  write_text(source, "silk bytes");
  fs::permissions(source, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  set_mtime(source, 1700000000, 123456789);
  const fs::path plain = dir_ / "wechat" / "noext";
  write_text(plain, "raw");

  // Staged names are the send time as YYYYMMDD-HHMMSS, an underscore, the session slug and the
  // source's extension.
  const fs::path first = _stage_audio_copy(config_, voice_event(), source);
  const fs::path second = _stage_audio_copy(config_, voice_event(), source);
  const fs::path third = _stage_audio_copy(config_, voice_event(), source);
  const fs::path bare = _stage_audio_copy(config_, voice_event(), plain);
  const fs::path bare_again = _stage_audio_copy(config_, voice_event(), plain);

  const fs::path storage = dir_ / "voice_messages";
  EXPECT_EQ(first, storage / "20240305-093012_Team_项目_A.silk");
  // A name already taken gets _2, then _3. There is no _1; the first copy keeps the plain name.
  EXPECT_EQ(second, storage / "20240305-093012_Team_项目_A_2.silk");
  EXPECT_EQ(third, storage / "20240305-093012_Team_项目_A_3.silk");
  // A source with no extension is stored as .data and numbered on its own.
  EXPECT_EQ(bare, storage / "20240305-093012_Team_项目_A.data");
  EXPECT_EQ(bare_again, storage / "20240305-093012_Team_项目_A_2.data");
  struct stat original {
  }, copy{};
  ASSERT_EQ(::stat(source.c_str(), &original), 0);
  ASSERT_EQ(::stat(second.c_str(), &copy), 0);
  EXPECT_EQ(read_text(second), "silk bytes");
  // Mode 0640 is the owner read/write and group read set on the source, so permissions carry over
  // to the copy.
  EXPECT_EQ(copy.st_mode & 07777, 0640u);
  EXPECT_EQ(copy.st_mtim.tv_sec, original.st_mtim.tv_sec);
  // The copy keeps the source time down to the nanosecond (123456789), so time-based searches see
  // both at the same instant.
  EXPECT_EQ(copy.st_mtim.tv_nsec, original.st_mtim.tv_nsec);

  write_text(dir_ / "blocker", "a file where the storage folder should be");
  config_.voice.storage_dir = (dir_ / "blocker" / "voice").string();
  // A regular file where a folder of the storage path should be, and a source that does not exist,
  // both raise FileError.
  EXPECT_THROW(_stage_audio_copy(config_, voice_event(), source), FileError);
  EXPECT_THROW(_stage_audio_copy(config_, voice_event(), dir_ / "vanished.silk"), FileError);
}

// One case per row of the status table, each on a fresh folder.
TEST_F(VoiceTest, StatusMachineRowByRow) {
  struct Case {
    const char* title;
    std::function<void(VoiceFixture&, MessageEvent&)> arrange;
    const char* status;
    const char* error_start;
    int swift_runs;
    std::function<void(const VoiceFixture&, const MessageEvent&)> check;
  };
  const Case cases[] = {
      {"transcript present",
       [](VoiceFixture&, MessageEvent& e) {
         e.transcript.text = " 已有文字 ";
         e.transcript.error = "old";
       },
       "done", "", 0,
       [](const VoiceFixture&, const MessageEvent& e) {
         EXPECT_EQ(e.transcript.text, "已有文字");
       }},
      {"staged file, transcription succeeds",
       [](VoiceFixture& t, MessageEvent& e) {
         const fs::path staged = t.dir_ / "voice_messages" / "s.wav";
         fs::create_directories(staged.parent_path());
         fs::copy_file(sine(), staged);
         // A link to a file already in storage: the event's media path becomes the link's target,
         // while the transcript file is written beside the link itself (link.txt).
         fs::create_symlink(staged, t.dir_ / "link.wav");
         e.media_path = (t.dir_ / "link.wav").string();
         e.transcript.status = TranscriptStatus::transcribe_failed;
         e.transcript.error = "earlier failure";
       },
       "done", "", 1,
       [](const VoiceFixture& t, const MessageEvent& e) {
         EXPECT_EQ(e.media_path, (t.dir_ / "voice_messages" / "s.wav").string());
         EXPECT_EQ(e.transcript.text, "你好");
         EXPECT_EQ(e.transcript.path, (t.dir_ / "link.txt").string());
         EXPECT_EQ(read_text(e.transcript.path), "你好\n");
         EXPECT_EQ(e.transcript.source, "macos-speech");
       }},
      {"staged file, transcription fails",
       [](VoiceFixture& t, MessageEvent& e) {
         ::setenv("KESTRUNE_TEST_SWIFT_MODE", "fail", 1);
         ::setenv("KESTRUNE_TEST_SWIFT_STDERR", "recogniser unavailable", 1);
         fs::copy_file(sine(), t.dir_ / "s.wav");
         e.media_path = (t.dir_ / "s.wav").string();
         // On failure, a path kept from before is trimmed but not replaced.
         e.transcript.path = " /old/path.txt ";
       },
       "transcribe_failed", "recogniser unavailable", 1,
       [](const VoiceFixture& t, const MessageEvent& e) {
         EXPECT_EQ(e.media_path, (t.dir_ / "s.wav").string());
         EXPECT_EQ(e.transcript.path, "/old/path.txt");
         EXPECT_EQ(e.transcript.source, "macos-speech");
       }},
      {"no staged file, no audio",
       [](VoiceFixture&, MessageEvent& e) {
         // The media path names a file that no longer exists and the inbox is empty: the status is
         // pending_audio, the path and source stay, and the old error is cleared.
         e.media_path = "/gone/away.silk";
         e.transcript.source = "ffmpeg";
         e.transcript.error = "old";
       },
       "pending_audio", "", 0,
       [](const VoiceFixture&, const MessageEvent& e) {
         EXPECT_EQ(e.media_path, "/gone/away.silk");
         EXPECT_EQ(e.transcript.source, "ffmpeg");
       }},
      {"audio found, copy fails",
       [](VoiceFixture& t, MessageEvent&) {
         t.audio_at(t.dir_ / "inbox" / "v.m4a", 3);
         write_text(t.dir_ / "blocker", "");
         // A regular file blocks the storage folder, so staging fails after the search found
         // audio. The error carries the save prefix, and no media path is set.
         t.config_.voice.storage_dir = (t.dir_ / "blocker" / "voice").string();
       },
       "transcribe_failed", "保存本地语音失败: ", 0,
       [](const VoiceFixture&, const MessageEvent& e) { EXPECT_EQ(e.media_path, ""); }},
      {"audio found, copied and transcribed",
       [](VoiceFixture& t, MessageEvent&) { t.audio_at(t.dir_ / "inbox" / "v.m4a", 3); }, "done",
       "", 1,
       [](const VoiceFixture& t, const MessageEvent& e) {
         const fs::path staged = t.dir_ / "voice_messages" / "20240305-093012_Team_项目_A.m4a";
         EXPECT_EQ(e.media_path, staged.string());
         EXPECT_TRUE(fs::exists(staged.parent_path() / "20240305-093012_Team_项目_A.wav"));
         EXPECT_EQ(read_text(staged.parent_path() / "20240305-093012_Team_项目_A.txt"), "你好\n");
       }},
      {"audio found, copied, conversion fails",
       [](VoiceFixture& t, MessageEvent&) {
         t.audio_at(t.dir_ / "inbox" / "v.m4a", 3);
         // The copy is already staged when ffmpeg cannot start, so the media path is kept and the
         // source names ffmpeg.
         t.config_.voice.ffmpeg_path = "kestrune-no-such-ffmpeg";
       },
       "transcribe_failed", "无法调用 ffmpeg: ", 0,
       [](const VoiceFixture& t, const MessageEvent& e) {
         EXPECT_EQ(e.media_path,
                   (t.dir_ / "voice_messages" / "20240305-093012_Team_项目_A.m4a").string());
         EXPECT_EQ(e.transcript.source, "ffmpeg");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // A fresh fixture per case, so folders, logs and config from one case never leak into the
    // next.
    VoiceFixture t;
    ScopedEnv mode("KESTRUNE_TEST_SWIFT_MODE", std::nullopt);
    ScopedEnv err("KESTRUNE_TEST_SWIFT_STDERR", std::nullopt);
    MessageEvent event = t.voice_event(" [语音] ");
    c.arrange(t, event);
    // A copy taken before the call, so it can show afterwards that the argument was not changed.
    const MessageEvent before = event;

    const MessageEvent after = _process_voice_event(t.config_, event);

    EXPECT_EQ(event, before) << "the argument stays as it was";
    EXPECT_EQ(after.content, "[语音消息]");
    EXPECT_EQ(after.content_type, "voice");
    EXPECT_EQ(transcript_status_name(after.transcript.status), c.status);
    EXPECT_TRUE(after.transcript.error.starts_with(c.error_start)) << after.transcript.error;
    // An empty expected prefix would match any text, so those cases demand an empty error
    // outright.
    if (*c.error_start == '\0') {
      EXPECT_EQ(after.transcript.error, "");
    }
    EXPECT_EQ(t.swift_runs(), c.swift_runs);
    c.check(t, after);
  }
}

// A stop request lets the tool that runs finish and starts no other; the event keeps what was
// done up to there, and a later pass goes on from it.
TEST_F(VoiceTest, AStopEndsTheWorkBeforeTheNextToolRun) {
  struct Case {
    int stop_after_starts;  // 0: requested before anything ran
    bool staged;
  };
  // Tools in order: the probe of the one inbox file, ffmpeg, swift.
  const Case cases[] = {{0, false}, {1, true}, {2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE("stop after " + std::to_string(c.stop_after_starts) + " tool starts");
    VoiceFixture t;
    t.audio_at(t.dir_ / "inbox" / "v.m4a", 3);
    StopFlag stop;
    if (c.stop_after_starts == 0) stop.request_stop();
    std::vector<std::string> started;
    const VoicePassOptions options{.stop = &stop,
                                   .on_tool_start = [&](const std::vector<std::string>& argv) {
                                     started.push_back(fs::path(argv.at(0)).filename().string());
                                     // The stop is requested from inside the start callback, so
                                     // the tool that just started still runs to its end.
                                     if (static_cast<int>(started.size()) == c.stop_after_starts)
                                       stop.request_stop();
                                   }};

    const MessageEvent stopped =
        _process_voice_event(t.config_, t.voice_event(" [语音] "), options);

    // No tool starts after the stop, and swift never runs, because even the stop after ffmpeg
    // comes before it.
    EXPECT_EQ(static_cast<int>(started.size()), c.stop_after_starts);
    EXPECT_EQ(t.swift_runs(), 0);
    EXPECT_EQ(stopped.content, "[语音消息]");
    EXPECT_EQ(stopped.content_type, "voice");
    EXPECT_EQ(stopped.transcript.status, TranscriptStatus::pending_audio);
    EXPECT_EQ(stopped.transcript.error, "");
    EXPECT_EQ(stopped.transcript.text, "");
    const fs::path staged = t.dir_ / "voice_messages" / "20240305-093012_Team_项目_A.m4a";
    // A copy staged before the stop belongs to the event, or no message would ever get it.
    EXPECT_EQ(stopped.media_path, c.staged ? staged.string() : "");
    // The staged-sources record gains a line exactly when a copy was staged, which is what ties
    // the recording to this event.
    EXPECT_EQ(read_lines(t.dir_ / "voice_messages" / STAGED_SOURCES_FILE).size(),
              c.staged ? 1u : 0u);

    // No options this time: the pass goes on from the staged copy and ends done.
    const MessageEvent resumed = _process_voice_event(t.config_, stopped);
    EXPECT_EQ(resumed.transcript.status, TranscriptStatus::done);
    EXPECT_EQ(resumed.transcript.text, "你好");
    EXPECT_EQ(resumed.media_path, staged.string());
    EXPECT_EQ(t.swift_runs(), 1);
  }
}

TEST_F(VoiceTest, AfterAStopTheRestOfTheBatchIsOnlyNormalised) {
  audio_at(dir_ / "inbox" / "v.m4a", 3);
  StopFlag stop;
  stop.request_stop();
  int started = 0;
  const VoicePassOptions options{
      .stop = &stop, .on_tool_start = [&](const std::vector<std::string>&) { ++started; }};
  MessageEvent transcribed = voice_event("[语音]");
  transcribed.transcript.text = " 到了 ";
  const MessageEvent text{.session_name = "s", .content = " hi ", .source = "mock"};

  const std::vector<MessageEvent> out = enrich_events_with_voice(
      config_, {voice_event(" 发来一条语音 "), transcribed, text}, options);

  // Stop was requested before the batch, so no tool starts at all. Each event still gets the
  // normalisation that needs no tool.
  EXPECT_EQ(started, 0);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].content, "[语音消息]");
  EXPECT_EQ(out[0].content_type, "voice");
  EXPECT_EQ(out[0].transcript.status, TranscriptStatus::pending_audio);
  EXPECT_EQ(out[0].media_path, "");
  // An existing transcript needs no tool, so it is finished (trimmed, done) even after the stop.
  EXPECT_EQ(out[1].transcript.status, TranscriptStatus::done);
  EXPECT_EQ(out[1].transcript.text, "到了");
  // A non-voice event comes back exactly equal.
  EXPECT_EQ(out[2], text);
}

TEST_F(VoiceTest, EventsThatAreNoVoiceOrWithTheStageOffPassUnchanged) {
  const MessageEvent text{.session_name = "s", .content = "  hello ", .source = "mock"};
  const MessageEvent call = voice_event("[语音] 语音通话");
  const MessageEvent voice = voice_event();
  std::vector<MessageEvent> out = enrich_events_with_voice(config_, {text, call, voice});
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], text);
  // A call event is not voice and passes unchanged, while the plain voice event has no audio to
  // find and ends as pending_audio.
  EXPECT_EQ(out[1], call);
  EXPECT_EQ(out[2].transcript.status, TranscriptStatus::pending_audio);

  config_.voice.enabled = false;
  out = enrich_events_with_voice(config_, {text, voice});
  // With the stage off, voice events are not even normalised.
  EXPECT_EQ(out, (std::vector<MessageEvent>{text, voice}));
}

// The store sync, on a real store in the fixture's folder.
class VoiceSyncTest : public VoiceTest {
 protected:
  // store_ is declared after now_ and after the base's dir_, so its folder exists when the schema
  // is made here.
  VoiceSyncTest() { store_.ensure_schema(); }

  MessageEvent row_event(const std::string& id, std::int64_t seconds_ago,
                         std::string content = "[语音消息]") const {
    MessageEvent e = voice_event(std::move(content));
    e.external_id = id;
    // Times are relative to the real clock, so the rows fall inside the sync's recent span
    // whenever the test runs.
    e.sent_at = add_seconds(now_, -seconds_ago);
    e.content_type = "voice";
    return e;
  }

  // The stored rows by external id, over a span wider than any test uses.
  std::map<std::string, MessageEvent> rows() const {
    std::map<std::string, MessageEvent> by_id;
    // Keyed by external id: if two rows shared an id, the later row read would replace the earlier
    // one in this map.
    for (const StoredEvent& row : store_.recent_voice_candidates(24 * 30, 1000))
      by_id[row.event.external_id.value_or("")] = row.event;
    return by_id;
  }

  // A WAV already in storage is sent to the transcriber as it is, with no ffmpeg run.
  fs::path staged_wav(const std::string& name) {
    const fs::path path = dir_ / "voice_messages" / name;
    fs::create_directories(path.parent_path());
    fs::copy_file(sine(), path);
    return path;
  }

  LocalDateTime now_ = now_local();
  EventStore store_{dir_ / "bridge.db"};
};

TEST_F(VoiceSyncTest, TwoPassesHandleEachRowOnceAndCountOnlyRealChanges) {
  ScopedEnv mode("KESTRUNE_TEST_SWIFT_MODE", "fail");
  ScopedEnv err("KESTRUNE_TEST_SWIFT_STDERR", "recogniser unavailable");
  const std::int64_t hour = 3600;
  std::vector<MessageEvent> events;
  // A text-typed row holding only a marker: the sync normalises it to the voice placeholder.
  MessageEvent e = row_event("new-placeholder", 60, " [语音] ");
  e.content_type = "text";
  events.push_back(e);
  e = row_event("done", 120);
  e.transcript.text = "你好";
  e.transcript.status = TranscriptStatus::done;
  e.transcript.source = "macos-speech";
  events.push_back(e);
  events.push_back(row_event("old-pending", 100 * hour));
  events.back().transcript.status = TranscriptStatus::pending_audio;
  // Failed three minutes ago with the very error the transcriber now gives again, so a retry
  // changes nothing.
  e = row_event("recent-failed-same-error", 180);
  e.media_path = staged_wav("a.wav").string();
  e.transcript.status = TranscriptStatus::transcribe_failed;
  e.transcript.error = "recogniser unavailable";
  e.transcript.source = "macos-speech";
  events.push_back(e);
  // Failed 100 hours ago with another error: the retry stores the new error, which counts as a
  // change.
  e = row_event("old-failed-new-error", 100 * hour);
  e.media_path = staged_wav("b.wav").string();
  e.transcript.status = TranscriptStatus::transcribe_failed;
  e.transcript.error = "older error";
  e.transcript.source = "macos-speech";
  events.push_back(e);
  // No status and a blank error: the row becomes pending_audio with the error cleared.
  e = row_event("blank-status", 240);
  e.transcript.error = " ";
  events.push_back(e);
  events.push_back(row_event("audio-found", 100 * hour));
  events.back().transcript.status = TranscriptStatus::audio_found;
  // A call stays a text row and is left alone.
  events.push_back(row_event("call", 300, "[语音] 语音通话"));
  events.back().content_type = "text";
  MessageEvent plain{.session_name = "s",
                     .session_kind = "contact",
                     .sender_name = "s",
                     .sent_at = now_,
                     .content = "hello",
                     .source = "mock",
                     .external_id = "plain"};
  events.push_back(plain);
  ASSERT_EQ(store_.insert_events(events), static_cast<int>(events.size()));
  const auto before = rows();

  // The four changes are new-placeholder, old-failed-new-error, blank-status and audio-found.
  // Swift ran twice, once for each failed row with a staged WAV.
  EXPECT_EQ(sync_voice_for_store(config_, store_), 4);
  EXPECT_EQ(swift_runs(), 2);  // the recent failed row is in both passes, yet runs once

  const auto after = rows();
  EXPECT_EQ(after.at("new-placeholder").content, "[语音消息]");
  EXPECT_EQ(after.at("new-placeholder").content_type, "voice");
  EXPECT_EQ(after.at("new-placeholder").transcript.status, TranscriptStatus::pending_audio);
  EXPECT_EQ(after.at("old-failed-new-error").transcript.error, "recogniser unavailable");
  EXPECT_EQ(after.at("blank-status").transcript.status, TranscriptStatus::pending_audio);
  EXPECT_EQ(after.at("blank-status").transcript.error, "");
  EXPECT_EQ(after.at("audio-found").transcript.status, TranscriptStatus::pending_audio);
  for (const char* unchanged : {"done", "old-pending", "recent-failed-same-error", "call", "plain"})
    EXPECT_EQ(after.at(unchanged), before.at(unchanged)) << unchanged;

  // Both failed rows are transcribed again (four runs in all), but equal results are not counted
  // as changes.
  EXPECT_EQ(sync_voice_for_store(config_, store_), 0) << "retries that change nothing";
  EXPECT_EQ(swift_runs(), 4);
  EXPECT_EQ(rows(), after);
}

TEST_F(VoiceSyncTest, AudioThatArrivesLaterIsTranscribedAndShownInsteadOfThePlaceholder) {
  MessageEvent pending = row_event("late-audio", 30);
  pending.transcript.status = TranscriptStatus::pending_audio;
  ASSERT_EQ(store_.insert_events(std::vector{pending}), 1);
  // No audio yet, so the row stays pending and nothing is counted.
  EXPECT_EQ(sync_voice_for_store(config_, store_), 0);

  // The offset is taken from kSentAt, which audio_at counts from, so the file lands exactly at the
  // row's own send time.
  audio_at(dir_ / "inbox" / "msg.m4a", static_cast<double>(to_unix(pending.sent_at) - sent_unix()));
  ScopedEnv transcript("KESTRUNE_TEST_SWIFT_TEXT", "明天开会");
  EXPECT_EQ(sync_voice_for_store(config_, store_), 1);

  const MessageEvent row = rows().at("late-audio");
  EXPECT_EQ(row.transcript.status, TranscriptStatus::done);
  EXPECT_EQ(row.transcript.text, "明天开会");
  EXPECT_EQ(read_text(row.transcript.path), "明天开会\n");
  EXPECT_EQ(fs::path(row.media_path).parent_path(), dir_ / "voice_messages");
  // Once done, the stored row shows the transcript in place of the placeholder.
  EXPECT_EQ(store_.recent_events(1, 10).at(0).display_content, "明天开会");
  // A done row is not transcribed again: swift ran once over all three syncs.
  EXPECT_EQ(sync_voice_for_store(config_, store_), 0);
  EXPECT_EQ(swift_runs(), 1);
}

TEST_F(VoiceSyncTest, NormalisingIntoAnExistingRowKeepsTheOldContent) {
  MessageEvent old_form = row_event("same", 60, "[语音]");
  old_form.content_type = "text";
  // Same external id as the text-typed row above, already in the normalised form.
  MessageEvent new_form = row_event("same", 60);
  new_form.transcript.status = TranscriptStatus::pending_audio;
  ASSERT_EQ(store_.insert_events(std::vector{old_form, new_form}), 2);

  // Only one of the two rows needed a change, and the second sync finds nothing left to do.
  EXPECT_EQ(sync_voice_for_store(config_, store_), 1);
  EXPECT_EQ(sync_voice_for_store(config_, store_), 0);

  std::vector<StoredEvent> stored = store_.recent_voice_candidates(1, 10);
  ASSERT_EQ(stored.size(), 2u);
  for (const StoredEvent& stored_row : stored) {
    const MessageEvent& row = stored_row.event;
    EXPECT_EQ(row.content_type, "voice");
    EXPECT_EQ(row.transcript.status, TranscriptStatus::pending_audio);
  }
}

TEST_F(VoiceSyncTest, StageSwitchedOffReadsNothing) {
  config_.voice.enabled = false;
  // This store's file is never created and has no schema, so a sync that returned 0 here cannot
  // have touched it.
  const EventStore no_schema(dir_ / "elsewhere" / "never-created.db");
  EXPECT_EQ(sync_voice_for_store(config_, no_schema), 0);
}

TEST_F(VoiceSyncTest, VoiceSyncCommandPrintsTheCount) {
  MessageEvent placeholder = row_event("cli", 60, "发来一条语音");
  placeholder.content_type = "text";
  ASSERT_EQ(store_.insert_events(std::vector{placeholder}), 1);
  // The disabled run comes first, so the row is still unnormalised when the enabled run counts it
  // as one update.
  for (const bool enabled : {false, true}) {
    Json doc = {{"storage", {{"db_path", (dir_ / "bridge.db").string()}}},
                {"voice",
                 {{"enabled", enabled},
                  {"storage_dir", config_.voice.storage_dir},
                  {"inbox_dir", config_.voice.inbox_dir},
                  {"ffprobe_path", kStandInProbe}}}};
    write_text(dir_ / "bridge.config.json", doc.dump());
    // The config path is relative, so the command runs with dir_ as its working folder.
    const ToolRun run = testing::run_kestrune({"--config", "bridge.config.json", "voice-sync"},
                                              dir_.path(), dir_.path());
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(run.stdout_text, enabled ? "Updated 1 voice events.\n" : "Updated 0 voice events.\n");
  }
}

// Three messages wait while the inbox holds four files that are no recordings: every message
// searches the inbox, and every search would probe every file again.
TEST_F(VoiceSyncTest, EachFileIsProbedOncePerPassAndAgainOnlyWhenItChanges) {
  std::vector<MessageEvent> pending;
  for (const char* id : {"a", "b", "c"}) {
    // Rows 30, 40 and 50 s old, so all three stay in the recent span.
    pending.push_back(row_event(id, pending.size() * 10 + 30));
    pending.back().transcript.status = TranscriptStatus::pending_audio;
  }
  ASSERT_EQ(store_.insert_events(pending), 3);
  const std::vector<fs::path> files = silent_inbox_files(4);
  AudioProbeMemory memory;
  const VoicePassOptions lasting{.probe_memory = &memory};

  // Three waiting messages each search the inbox, yet the four files are probed once each, all of
  // them different.
  EXPECT_EQ(sync_voice_for_store(config_, store_, 72, 120, lasting), 0);
  const std::vector<std::string> first = read_lines(probe_log());
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(std::set(first.begin(), first.end()).size(), 4u);
  EXPECT_EQ(sync_voice_for_store(config_, store_, 72, 120, lasting), 0);
  EXPECT_EQ(probe_runs(), 4u) << "unchanged files are not probed again";

  // One file grows while its time stays, another gets a new time: both are new files.
  struct stat grown {};
  ASSERT_EQ(::stat(files[0].c_str(), &grown), 0);
  write_text(files[0], "not a recording, and longer");
  // The old time is put back to the nanosecond after the write, so only the size tells that this
  // file changed.
  set_mtime(files[0], grown.st_mtim.tv_sec, grown.st_mtim.tv_nsec);
  set_mtime(files[1], sent_unix());
  EXPECT_EQ(sync_voice_for_store(config_, store_, 72, 120, lasting), 0);
  const std::vector<std::string> log = read_lines(probe_log());
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(std::set(log.begin() + 4, log.end()),
            (std::set<std::string>{files[0].string(), files[1].string()}));

  // Without a memory kept across passes, a pass still probes each file once.
  EXPECT_EQ(sync_voice_for_store(config_, store_), 0);
  EXPECT_EQ(probe_runs(), 10u);

  // A probe that gave no answer (it hung until its time-out) counts as no audio for the rest of
  // its pass only: the next pass asks again.
  fs::remove(files[2]);
  fs::remove(files[3]);
  // The release file is never written, so every probe waits until its 300 ms time-out.
  ScopedEnv held("KESTRUNE_TEST_PROBE_RELEASE", (dir_ / "never").string());
  AudioProbeMemory hanging;
  const VoicePassOptions short_probes{.timeouts = {.probe = 300ms}, .probe_memory = &hanging};
  EXPECT_EQ(sync_voice_for_store(config_, store_, 72, 120, short_probes), 0);
  // Each pass probes the two remaining files again, so a time-out is not remembered across passes.
  EXPECT_EQ(probe_runs(), 12u);
  EXPECT_EQ(sync_voice_for_store(config_, store_, 72, 120, short_probes), 0);
  EXPECT_EQ(probe_runs(), 14u);
}

TEST_F(VoiceSyncTest, AStopDuringASlowProbeEndsTheSyncBeforeTheNextProbe) {
  std::vector<MessageEvent> waiting;
  for (const char* id : {"newest", "middle", "oldest"}) {
    // Rows 30, 40 and 50 s old; the test shows the newest is handled first.
    waiting.push_back(row_event(id, waiting.size() * 10 + 30, "[语音]"));
    waiting.back().content_type = "text";
  }
  ASSERT_EQ(store_.insert_events(waiting), 3);
  const auto before = rows();
  silent_inbox_files(4);
  const fs::path release = dir_ / "release";
  ScopedEnv held("KESTRUNE_TEST_PROBE_RELEASE", release.string());
  StopFlag stop;
  // The stop comes while the first probe runs; the probe then finishes.
  std::thread stopper([&] {
    // Runs on the helper thread: it waits for the first probe to start before asking to stop.
    EXPECT_TRUE(eventually([&] { return probe_runs() > 0; }));
    stop.request_stop();
    // The release comes after the stop, so the held probe finishes only once the stop is already
    // set.
    write_text(release, "");
  });

  const int updated = sync_voice_for_store(config_, store_, 72, 120, {.stop = &stop});
  stopper.join();

  // The held probe finishes, but no second probe starts.
  EXPECT_EQ(probe_runs(), 1u);
  // The row at hand keeps what needed no tool; the rows after it were not touched.
  EXPECT_EQ(updated, 1);
  const auto after = rows();
  EXPECT_EQ(after.at("newest").content, "[语音消息]");
  EXPECT_EQ(after.at("newest").content_type, "voice");
  EXPECT_EQ(after.at("newest").transcript.status, TranscriptStatus::pending_audio);
  EXPECT_EQ(after.at("middle"), before.at("middle"));
  EXPECT_EQ(after.at("oldest"), before.at("oldest"));
}

TEST_F(VoiceSyncTest, VoiceSyncCommandStopsOnInterruptBeforeTheNextProbe) {
  MessageEvent pending = row_event("cli", 60);
  pending.transcript.status = TranscriptStatus::pending_audio;
  ASSERT_EQ(store_.insert_events(std::vector{pending}), 1);
  silent_inbox_files(4);
  const Json doc = {{"storage", {{"db_path", (dir_ / "bridge.db").string()}}},
                    {"voice",
                     {{"storage_dir", config_.voice.storage_dir},
                      {"inbox_dir", config_.voice.inbox_dir},
                      {"ffprobe_path", kNoAudioProbe}}}};
  write_text(dir_ / "bridge.config.json", doc.dump());
  const fs::path release = dir_ / "release";
  testing::BackgroundKestrune sync({"--config", "bridge.config.json", "voice-sync"}, dir_.path(),
                                   dir_.path(),
                                   {"KESTRUNE_TEST_PROBE_RELEASE=" + release.string()});
  sync.pid();
  ASSERT_TRUE(eventually([&] { return probe_runs() > 0; }));
  // SIGINT is sent while the first probe is held, then the probe is released so the command can
  // finish.
  sync.send(SIGINT);
  write_text(release, "");
  const ToolRun run = sync.wait();

  EXPECT_EQ(run.outcome, ToolRun::Outcome::exited);
  EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
  // The row was already normalised and pending, so nothing is counted. The interrupt still ends
  // the command normally, with exit code 0, after one probe.
  EXPECT_EQ(run.stdout_text, "Updated 0 voice events.\n");
  EXPECT_EQ(probe_runs(), 1u);
}

TEST_F(VoiceSyncTest, OneRecordingIsAttachedToOneMessageOnly) {
  // One file in the inbox and three messages waiting: the first message handled takes the
  // recording, the others keep waiting for a recording of their own.
  std::vector<MessageEvent> pending;
  for (const char* id : {"first", "second", "third"}) {
    // Three messages at 30, 40 and 50 s ago; the one recording is dated at the first message's
    // time.
    pending.push_back(row_event(id, pending.size() * 10 + 30));
    pending.back().transcript.status = TranscriptStatus::pending_audio;
  }
  ASSERT_EQ(store_.insert_events(pending), 3);
  const fs::path recording = audio_at(
      dir_ / "inbox" / "only.m4a", static_cast<double>(to_unix(pending[0].sent_at) - sent_unix()));

  EXPECT_EQ(sync_voice_for_store(config_, store_), 1);
  auto after = rows();
  EXPECT_EQ(after.at("first").transcript.status, TranscriptStatus::done);
  EXPECT_EQ(after.at("second").transcript.status, TranscriptStatus::pending_audio);
  EXPECT_EQ(after.at("third").transcript.status, TranscriptStatus::pending_audio);
  EXPECT_EQ(after.at("second").media_path, "");
  // One line in the record for the one staged copy.
  EXPECT_EQ(read_lines(dir_ / "voice_messages" / "staged_sources.jsonl").size(), 1u);

  // Later passes and other processes (a fresh sync reads the record from disk) agree.
  EXPECT_EQ(sync_voice_for_store(config_, store_), 0);
  // A second pass does not hand the recording to another message, and swift does not run again.
  EXPECT_EQ(swift_runs(), 1);

  // A new recording is free for the next message; a changed file counts as new too.
  audio_at(dir_ / "inbox" / "next.m4a",
           static_cast<double>(to_unix(pending[1].sent_at) - sent_unix()));
  EXPECT_EQ(sync_voice_for_store(config_, store_), 1);
  after = rows();
  EXPECT_EQ(after.at("second").transcript.status, TranscriptStatus::done);
  // The second message gets the new file, not the one already taken.
  EXPECT_NE(after.at("second").media_path, after.at("first").media_path);
  EXPECT_EQ(after.at("third").transcript.status, TranscriptStatus::pending_audio);

  // Once the user removes a staged copy, its recording is free again.
  fs::remove(after.at("first").media_path);
  EXPECT_EQ(sync_voice_for_store(config_, store_), 1);
  EXPECT_EQ(rows().at("third").transcript.status, TranscriptStatus::done);
  // Only the staged copy was removed. The inbox recording stays and is free to be attached to the
  // third message.
  EXPECT_TRUE(fs::exists(recording));
}

}  // namespace
}  // namespace kestrune
