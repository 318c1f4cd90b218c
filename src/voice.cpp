#include "voice.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <system_error>

#include "files.hpp"
#include "json_io.hpp"
#include "sqlite_db.hpp"
#include "staged_sources.hpp"
#include "text.hpp"
#include "tool_runner.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

constexpr std::int64_t kMinimumWindowSeconds = 30;
constexpr std::size_t kInboxLimit = 10;
constexpr std::int64_t kResInfoLimit = 40;
constexpr std::size_t kWalkLimit = 120;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

constexpr const char* kVoiceContent = "[语音消息]";
constexpr const char* kSpeechSource = "macos-speech";
constexpr const char* kFfmpegSource = "ffmpeg";
constexpr const char* kTranscriberScript = "transcribe_audio.swift";
constexpr const char* kConversionFailed = "音频转码失败";
constexpr const char* kTranscriptionFailed = "本地转写失败";
// Appended when a tool was stopped for writing more than the runner keeps.
constexpr const char* kTooMuchOutput = ": 输出过多，已中止";

template <std::size_t N>
std::vector<std::string> case_folded(const std::array<std::string_view, N>& texts) {
  std::vector<std::string> out;
  for (std::string_view t : texts) out.push_back(text::case_fold(t));
  return out;
}

const std::vector<std::string>& folded_markers() {
  static const std::vector<std::string> markers = case_folded(VOICE_MARKERS);
  return markers;
}

const std::vector<std::string>& folded_excludes() {
  static const std::vector<std::string> excludes = case_folded(VOICE_EXCLUDES);
  return excludes;
}

bool haystack_is_voice(const std::string& haystack) {
  if (haystack.empty()) return false;
  auto occurs = [&](const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
  };
  if (std::ranges::any_of(folded_excludes(), occurs)) return false;
  return std::ranges::any_of(folded_markers(), occurs);
}

// A time or a distance between times to the nanosecond. One count of nanoseconds would end
// in 2262, and a file's time is whatever its file system holds.
struct Instant {
  std::int64_t seconds = 0;
  std::int64_t nanos = 0;  // 0 to 999,999,999

  auto operator<=>(const Instant&) const = default;
};

// |t - to|. Beyond a million years all distances compare alike, so both sides are held there
// first and the subtraction cannot overflow.
Instant distance(const Instant& t, std::int64_t to_seconds) {
  constexpr std::int64_t kFar = std::int64_t{1} << 45;
  const std::int64_t seconds =
      std::clamp(t.seconds, -kFar, kFar) - std::clamp(to_seconds, -kFar, kFar);
  if (seconds >= 0) return {seconds, t.nanos};
  if (t.nanos == 0) return {-seconds, 0};
  return {-seconds - 1, kNanosPerSecond - t.nanos};
}

// What stat() says about a file, read once so that every test sees the same answer.
struct FileInfo {
  bool regular = false;
  std::uintmax_t size = 0;
  Instant mtime;
};

std::optional<FileInfo> file_info(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
#if defined(__APPLE__)
  const timespec mtime = st.st_mtimespec;
#else
  const timespec mtime = st.st_mtim;
#endif
  return FileInfo{
      S_ISREG(st.st_mode),
      static_cast<std::uintmax_t>(st.st_size),
      {static_cast<std::int64_t>(mtime.tv_sec), static_cast<std::int64_t>(mtime.tv_nsec)}};
}

bool skipped_extension(const fs::path& path) {
  const std::string ext = text::to_lower(path.extension().string());
  return std::ranges::find(SKIP_AUDIO_SCAN_SUFFIXES, ext) != SKIP_AUDIO_SCAN_SUFFIXES.end();
}

bool size_in_bounds(const FileInfo& info) {
  return info.size > 0 && info.size <= MAX_AUDIO_FILE_BYTES;
}

// A thousand years, as for the report windows: wider would only overflow the time arithmetic,
// and every file is inside it anyway.
constexpr std::int64_t kMaximumWindowSeconds = std::int64_t{3600} * 24 * 366 * 1000;

std::int64_t clamped_window(std::int64_t seconds) {
  return std::clamp(seconds, kMinimumWindowSeconds, kMaximumWindowSeconds);
}

std::int64_t window_of(const BridgeConfig& config) {
  return clamped_window(config.voice.audio_search_seconds);
}

// The tools get absolute paths: a relative name from WeChat's index such as "-i" or
// "http://..." would otherwise be read by ffmpeg as an option or a network address.
std::string tool_path_argument(const fs::path& path) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  return (ec ? path : absolute).string();
}

fs::path with_extension(const fs::path& path, const char* extension) {
  fs::path result = path;
  result.replace_extension(extension);
  return result;
}

// The walk's roots under the data root, in the order they are searched.
std::vector<fs::path> data_root_walk_roots(const fs::path& data_root) {
  std::vector<fs::path> roots{data_root / "MMResourceMgr"};
  std::vector<fs::path> children;
  std::error_code ec;
  for (fs::directory_iterator it(data_root, ec), end; !ec && it != end; it.increment(ec))
    children.push_back(it->path());
  const std::array<fs::path, 3> patterns = {fs::path("Message") / "MessageTemp",
                                            fs::path("Message"), fs::path("Favorites") / "data"};
  for (const fs::path& tail : patterns) {
    for (const fs::path& child : children) {
      std::error_code exists_ec;
      if (fs::exists(child / tail, exists_ec)) roots.push_back(child / tail);
    }
  }
  return roots;
}

// Regular files under root in the order the walk meets them, until out holds limit files.
// Folders that cannot be read are passed over.
void collect_files(const fs::path& root, std::vector<fs::path>& out, std::size_t limit) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end && out.size() < limit;
       it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_regular_file(type_ec)) out.push_back(it->path());
  }
}

// Removes a file on scope exit unless told to keep it.
class RemoveUnlessKept {
 public:
  explicit RemoveUnlessKept(fs::path path) : path_(std::move(path)) {}
  ~RemoveUnlessKept() {
    if (!kept_) ::unlink(path_.c_str());
  }
  RemoveUnlessKept(const RemoveUnlessKept&) = delete;
  RemoveUnlessKept& operator=(const RemoveUnlessKept&) = delete;
  void keep() { kept_ = true; }

 private:
  fs::path path_;
  bool kept_ = false;
};

[[noreturn]] void throw_copy_error(const fs::path& source, const fs::path& target, int error) {
  throw FileError("cannot copy " + source.string() + " to " + target.string() + ": " +
                  std::strerror(error));
}

// Fills the freshly created target with the source's bytes, permission bits and times.
void copy_contents(int from, const struct stat& source_info, const fs::path& source,
                   FileDescriptor& to, const fs::path& target) {
  std::array<char, 1 << 16> buffer{};
  for (;;) {
    const ssize_t n = ::read(from, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_copy_error(source, target, errno);
    if (n == 0) break;
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to.get(), buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) throw_copy_error(source, target, errno);
      done += w;
    }
  }
#if defined(__APPLE__)
  const std::array<timespec, 2> times = {source_info.st_atimespec, source_info.st_mtimespec};
#else
  const std::array<timespec, 2> times = {source_info.st_atim, source_info.st_mtim};
#endif
  if (::fchmod(to.get(), source_info.st_mode & 07777) != 0 ||
      ::futimens(to.get(), times.data()) != 0 || ::fsync(to.get()) != 0 || to.close() != 0)
    throw_copy_error(source, target, errno);
}

fs::path voice_storage_dir(const BridgeConfig& config) {
  std::error_code ec;
  const fs::path expanded = expand_user(config.voice.storage_dir);
  const fs::path dir = fs::absolute(expanded, ec);
  return ec ? expanded : dir;
}

// Notes that the recording now belongs to the message staged into copy. Without the note the
// recording would be attached to the next message too, so a failed note undoes the copy.
void claim_recording(const BridgeConfig& config, const fs::path& recording, const fs::path& copy) {
  try {
    StagedSources(voice_storage_dir(config)).record(recording, copy);
  } catch (const FileError&) {
    ::unlink(copy.c_str());
    throw;
  }
}

MessageEvent with_status(MessageEvent event, TranscriptStatus status, std::string error = "") {
  event.transcript.status = status;
  event.transcript.error = std::move(error);
  return event;
}

bool stop_requested(const VoicePassOptions& options) {
  return options.stop != nullptr && options.stop->stop_requested();
}

// Every tool of a pass starts here: after a stop request none does.
ToolRun run_pass_tool(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                      const VoicePassOptions& options) {
  if (stop_requested(options)) throw VoicePassStopped();
  return run_tool(argv, {.timeout = timeout, .on_start = options.on_tool_start});
}

// The options of one pass, with a probe memory of the pass's own when the caller keeps none.
class VoicePass {
 public:
  explicit VoicePass(const VoicePassOptions& options) : options_(options) {
    if (options_.probe_memory == nullptr) options_.probe_memory = &own_memory_;
    options_.probe_memory->start_pass();
  }
  VoicePass(const VoicePass&) = delete;
  VoicePass& operator=(const VoicePass&) = delete;

  const VoicePassOptions& options() const { return options_; }

 private:
  AudioProbeMemory own_memory_;
  VoicePassOptions options_;
};

}  // namespace

bool looks_like_voice_text(std::string_view value) {
  return haystack_is_voice(text::case_fold(text::trim(value)));
}

bool looks_like_voice_event(const MessageEvent& event) {
  std::string haystack;
  for (const std::string* part : {&event.content, &event.transcript.text, &event.source}) {
    const std::string piece = text::case_fold(text::trim(*part));
    if (piece.empty()) continue;
    if (!haystack.empty()) haystack += ' ';
    haystack += piece;
  }
  return haystack_is_voice(haystack);
}

std::string _normalize_voice_content(std::string_view value) {
  std::string trimmed = text::trim(value);
  if (trimmed.empty() || looks_like_voice_text(trimmed)) return kVoiceContent;
  return trimmed;
}

std::string _safe_slug(std::string_view session_name) {
  std::u32string kept;
  for (char32_t c : text::to_utf32(text::trim(session_name)))
    kept += (text::is_letter(c) || text::is_digit(c) || c == U'_' || c == U'-') ? c : U'_';
  std::string slug;
  std::size_t start = 0;
  while (start <= kept.size()) {
    std::size_t end = kept.find(U'_', start);
    if (end == std::u32string::npos) end = kept.size();
    if (end > start) {
      if (!slug.empty()) slug += '_';
      slug += text::to_utf8(std::u32string_view(kept).substr(start, end - start));
    }
    start = end + 1;
  }
  return slug.empty() ? "voice" : slug;
}

bool _voice_fields_changed(const MessageEvent& before, const MessageEvent& after) {
  return before.content != after.content || before.content_type != after.content_type ||
         before.media_path != after.media_path || before.transcript != after.transcript;
}

MessageEvent _event_from_row(const StoredEvent& row) {
  if (!row.sent_at_readable())
    throw StoreError("event " + std::to_string(row.id) +
                     " has an unreadable sent_at: " + text::shorten(row.sent_at));
  return row.event;
}

namespace {

std::vector<std::string> probe_command(const fs::path& path, const std::string& ffprobe) {
  std::vector<std::string> argv = {ffprobe, "-v",  "error", "-show_entries", "stream=codec_type",
                                   "-of",   "json"};
  argv.push_back(tool_path_argument(path));
  return argv;
}

// A probe that ran to its end is a verdict on the file, even a failing one: ffprobe fails on
// what it cannot read as media.
ProbeAnswer probe_answer(const ToolRun& run) {
  if (run.outcome != ToolRun::Outcome::exited) return ProbeAnswer::no_answer;
  if (!run.ok() || text::trim(run.stdout_text).empty()) return ProbeAnswer::not_audio;
  const Json doc = Json::parse(run.stdout_text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object() || !doc.contains("streams") || !doc["streams"].is_array())
    return ProbeAnswer::not_audio;
  const bool audio = std::ranges::any_of(doc["streams"], [](const Json& stream) {
    return stream.is_object() && stream.value("codec_type", Json()) == "audio";
  });
  return audio ? ProbeAnswer::audio : ProbeAnswer::not_audio;
}

// The probe's answer for the file as it is now, from the pass's memory when it has one.
bool probed_as_audio(const BridgeConfig& config, const fs::path& path,
                     const VoicePassOptions& options) {
  AudioProbeMemory* memory = options.probe_memory;
  const std::optional<RecordingIdentity> file =
      memory != nullptr ? recording_identity(path) : std::nullopt;
  if (file) {
    if (const std::optional<ProbeAnswer> known = memory->find(*file))
      return *known == ProbeAnswer::audio;
  }
  const ProbeAnswer answer = probe_answer(run_pass_tool(
      probe_command(path, config.voice.ffprobe_path), options.timeouts.probe, options));
  if (file) memory->remember(*file, answer);
  return answer == ProbeAnswer::audio;
}

}  // namespace

bool _is_audio_file(const fs::path& path, const std::string& ffprobe,
                    std::chrono::milliseconds timeout) {
  return probe_answer(run_tool(probe_command(path, ffprobe), {.timeout = timeout})) ==
         ProbeAnswer::audio;
}

namespace {

// Whether a file may be offered as a message's recording. The searches run the cheap tests
// first and this, which starts a process, last.
using RecordingTest = std::function<bool(const fs::path&)>;

// Audio by the probe, and not staged for another message already: one recording belongs to
// one message.
RecordingTest free_recording_test(const BridgeConfig& config, const VoicePassOptions& options,
                                  const StagedSources& staged) {
  return [&config, &options, &staged](const fs::path& path) {
    return !staged.taken(path) && probed_as_audio(config, path, options);
  };
}

std::vector<fs::path> filter_candidates(const std::vector<fs::path>& paths,
                                        const LocalDateTime& sent_at, std::int64_t window_seconds,
                                        const RecordingTest& usable) {
  const std::int64_t sent = to_unix(sent_at);
  const std::int64_t window = std::clamp<std::int64_t>(window_seconds, 0, kMaximumWindowSeconds);
  const Instant earliest{sent - window, 0};
  const Instant latest{sent + window, 0};
  std::vector<fs::path> taken;
  for (const fs::path& path : paths) {
    const std::optional<FileInfo> info = file_info(path);
    if (!info || skipped_extension(path) || !size_in_bounds(*info)) continue;
    if (info->mtime < earliest || info->mtime > latest) continue;
    if (usable(path)) taken.push_back(path);
  }
  return taken;
}

std::vector<fs::path> inbox_files(const fs::path& inbox_dir, const RecordingTest& usable) {
  // An unset inbox is no inbox; it must not turn into the current folder.
  if (inbox_dir.empty()) return {};
  std::error_code ec;
  if (!fs::exists(inbox_dir, ec)) {
    // A folder that cannot be made only means no inbox candidates this time.
    fs::create_directories(inbox_dir, ec);
    return {};
  }
  struct Entry {
    fs::path path;
    FileInfo info;
  };
  std::vector<Entry> entries;
  for (fs::directory_iterator it(inbox_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (const std::optional<FileInfo> info = file_info(it->path()))
      entries.push_back({it->path(), *info});
  }
  std::ranges::stable_sort(entries, std::greater<>(), [](const Entry& e) { return e.info.mtime; });
  std::vector<fs::path> taken;
  for (const Entry& entry : entries) {
    if (taken.size() >= kInboxLimit) break;
    if (!entry.info.regular || skipped_extension(entry.path) || !size_in_bounds(entry.info))
      continue;
    if (usable(entry.path)) taken.push_back(entry.path);
  }
  return taken;
}

std::vector<fs::path> resinfo_files(const BridgeConfig& config, const LocalDateTime& sent_at,
                                    std::int64_t window_seconds, const RecordingTest& usable) {
  if (config.data_root.empty()) return {};
  const fs::path index = fs::path(config.data_root) / "MMResourceMgr" / "resInfo.sqlite";
  std::error_code ec;
  if (!fs::exists(index, ec)) return {};
  const std::int64_t sent = to_unix(sent_at);
  const std::int64_t window = std::clamp<std::int64_t>(window_seconds, 0, kMaximumWindowSeconds);
  std::vector<fs::path> paths;
  try {
    SqliteConnection db(index, SQLITE_OPEN_READONLY, std::chrono::milliseconds(1000));
    SqliteStatement query(db,
                          "SELECT localSubPath FROM ResInfo"
                          " WHERE localSubPath IS NOT NULL AND localSubPath != ''"
                          " AND accessTime BETWEEN ?1 AND ?2"
                          " ORDER BY ABS(accessTime - ?3) LIMIT ?4");
    query.bind(1, sent - window);
    query.bind(2, sent + window);
    query.bind(3, sent);
    query.bind(4, kResInfoLimit);
    while (query.step()) {
      const std::string_view value = query.text(0);
      if (!value.empty()) paths.emplace_back(value);
    }
  } catch (const SqliteError&) {
    // Any database error leaves the list as far as it got: the index is only a hint, and
    // fewer candidates is all an unreadable one costs.
  }
  return filter_candidates(paths, sent_at, window, usable);
}

std::vector<fs::path> data_root_files(const BridgeConfig& config, const LocalDateTime& sent_at,
                                      std::int64_t window_seconds, const RecordingTest& usable) {
  if (config.data_root.empty()) return {};
  const fs::path data_root(config.data_root);
  std::error_code ec;
  if (!fs::exists(data_root, ec)) return {};
  std::vector<fs::path> collected;
  for (const fs::path& root : data_root_walk_roots(data_root)) {
    if (collected.size() >= kWalkLimit) break;
    collect_files(root, collected, kWalkLimit);
  }
  return filter_candidates(collected, sent_at, window_seconds, usable);
}

}  // namespace

std::vector<fs::path> _filter_audio_candidates(const std::vector<fs::path>& paths,
                                               const LocalDateTime& sent_at,
                                               std::int64_t window_seconds,
                                               const std::string& ffprobe,
                                               std::chrono::milliseconds probe_timeout) {
  return filter_candidates(paths, sent_at, window_seconds, [&](const fs::path& path) {
    return _is_audio_file(path, ffprobe, probe_timeout);
  });
}

std::vector<fs::path> _recent_inbox_files(const BridgeConfig& config, const fs::path& inbox_dir,
                                          const LocalDateTime&, std::int64_t,
                                          const VoicePassOptions& options) {
  const StagedSources staged(voice_storage_dir(config));
  return inbox_files(inbox_dir, free_recording_test(config, options, staged));
}

std::vector<fs::path> _recent_resinfo_files(const BridgeConfig& config,
                                            const LocalDateTime& sent_at,
                                            std::int64_t window_seconds,
                                            const VoicePassOptions& options) {
  const StagedSources staged(voice_storage_dir(config));
  return resinfo_files(config, sent_at, window_seconds,
                       free_recording_test(config, options, staged));
}

std::vector<fs::path> _recent_data_root_files(const BridgeConfig& config,
                                              const LocalDateTime& sent_at,
                                              std::int64_t window_seconds,
                                              const VoicePassOptions& options) {
  const StagedSources staged(voice_storage_dir(config));
  return data_root_files(config, sent_at, window_seconds,
                         free_recording_test(config, options, staged));
}

std::optional<fs::path> _find_audio_candidate(const BridgeConfig& config,
                                              const LocalDateTime& sent_at,
                                              const VoicePassOptions& options) {
  const std::int64_t window = window_of(config);
  const StagedSources staged(voice_storage_dir(config));
  const RecordingTest usable = free_recording_test(config, options, staged);
  std::vector<fs::path> candidates = inbox_files(expand_user(config.voice.inbox_dir), usable);
  const std::vector<fs::path> indexed = resinfo_files(config, sent_at, window, usable);
  candidates.insert(candidates.end(), indexed.begin(), indexed.end());
  const std::vector<fs::path> walked = data_root_files(config, sent_at, window, usable);
  candidates.insert(candidates.end(), walked.begin(), walked.end());

  const std::int64_t sent = to_unix(sent_at);
  struct Ranked {
    fs::path path;
    Instant distance;
  };
  std::vector<Ranked> ranked;
  for (const fs::path& path : candidates) {
    // A file that vanished since it was found is no candidate any more.
    if (const std::optional<FileInfo> info = file_info(path))
      ranked.push_back({path, distance(info->mtime, sent)});
  }
  std::ranges::stable_sort(ranked, std::less<>(), &Ranked::distance);
  std::set<fs::path> seen;
  for (const Ranked& r : ranked) {
    std::error_code ec;
    fs::path resolved = fs::canonical(r.path, ec);
    if (ec) continue;
    if (seen.insert(resolved).second) return r.path;
  }
  return std::nullopt;
}

fs::path _prepare_audio_for_transcription(const BridgeConfig& config, const fs::path& source,
                                          const VoicePassOptions& options) {
  const fs::path output = with_extension(source, ".wav");
  std::error_code ec;
  if (fs::exists(output, ec)) return output;
  // ffmpeg writes a partial file when it fails or is killed; converting into a side name and
  // renaming on success keeps a broken file from being reused by every later retry.
  const fs::path partial =
      output.parent_path() / ("." + output.stem().string() + ".converting.wav");
  RemoveUnlessKept cleanup(partial);
  const ToolRun run =
      run_pass_tool({config.voice.ffmpeg_path, "-y", "-i", tool_path_argument(source), "-ar",
                     "16000", "-ac", "1", tool_path_argument(partial)},
                    options.timeouts.conversion, options);
  switch (run.outcome) {
    case ToolRun::Outcome::not_started:
      throw AudioConversionError("无法调用 ffmpeg: " + run.start_error);
    case ToolRun::Outcome::timed_out:
      throw AudioConversionError("音频转码超时");
    case ToolRun::Outcome::output_overflow:
      throw AudioConversionError(kConversionFailed + std::string(kTooMuchOutput));
    case ToolRun::Outcome::exited:
    case ToolRun::Outcome::signaled:
      if (!run.ok()) throw AudioConversionError(tool_failure_message(run, kConversionFailed));
  }
  if (::rename(partial.c_str(), output.c_str()) != 0)
    throw AudioConversionError(std::string(kConversionFailed) + ": " + std::strerror(errno));
  cleanup.keep();
  return output;
}

TranscriptionResult _run_local_transcription(const BridgeConfig& config, const fs::path& audio,
                                             const VoicePassOptions& options) {
  fs::path wav;
  try {
    wav = _prepare_audio_for_transcription(config, audio, options);
  } catch (const AudioConversionError& e) {
    return {.ok = false, .error = e.what(), .source = kFfmpegSource};
  }
  const ToolRun run =
      run_pass_tool({fixed_tool_program(FixedTool::swift), "-framework", "Speech", "-framework",
                     "AVFoundation", helper_script_path(kTranscriberScript).string(), "--input",
                     tool_path_argument(wav), "--locale", config.voice.locale},
                    options.timeouts.transcription, options);
  auto failed = [](std::string error) {
    return TranscriptionResult{.ok = false, .error = std::move(error), .source = kSpeechSource};
  };
  switch (run.outcome) {
    case ToolRun::Outcome::not_started:
      return failed("无法调用本地转写器: " + run.start_error);
    case ToolRun::Outcome::timed_out:
      return failed("本地转写超时");
    case ToolRun::Outcome::output_overflow:
      return failed(kTranscriptionFailed + std::string(kTooMuchOutput));
    case ToolRun::Outcome::exited:
    case ToolRun::Outcome::signaled:
      break;
  }
  if (!run.ok()) return failed(tool_failure_message(run, kTranscriptionFailed));
  std::string transcript = text::trim(run.stdout_text);
  if (transcript.empty()) return failed("语音里没有识别到文字");
  return {.ok = true, .text = std::move(transcript), .source = kSpeechSource};
}

fs::path _stage_audio_copy(const BridgeConfig& config, const MessageEvent& event,
                           const fs::path& source) {
  const fs::path dir = voice_storage_dir(config);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) throw FileError("cannot create folder " + dir.string() + ": " + ec.message());

  FileDescriptor from(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (from.get() < 0)
    throw FileError("cannot read " + source.string() + ": " + std::strerror(errno));
  struct stat source_info {};
  if (::fstat(from.get(), &source_info) != 0)
    throw FileError("cannot read " + source.string() + ": " + std::strerror(errno));

  const std::string stem =
      format_time(event.sent_at, "%Y%m%d-%H%M%S") + "_" + _safe_slug(event.session_name);
  const std::string extension =
      source.has_extension() ? source.extension().string() : std::string(".data");
  // Exclusive creation claims a name even against another process staging the same second.
  for (int counter = 1;; ++counter) {
    const std::string name =
        counter == 1 ? stem + extension : stem + "_" + std::to_string(counter) + extension;
    const fs::path target = dir / name;
    FileDescriptor to(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (to.get() < 0) {
      if (errno == EEXIST) continue;
      throw_copy_error(source, target, errno);
    }
    RemoveUnlessKept cleanup(target);
    copy_contents(from.get(), source_info, source, to, target);
    cleanup.keep();
    return target;
  }
}

MessageEvent _transcribe_staged_audio(const BridgeConfig& config, const MessageEvent& event,
                                      const fs::path& staged, const VoicePassOptions& options) {
  const TranscriptionResult result = _run_local_transcription(config, staged, options);
  MessageEvent updated = event;
  std::error_code ec;
  const fs::path absolute = fs::absolute(staged, ec);
  updated.transcript.source = result.source.empty() ? kSpeechSource : result.source;
  if (!result.ok) {
    updated.media_path = absolute.string();
    updated.transcript.status = TranscriptStatus::transcribe_failed;
    updated.transcript.error = result.error.empty() ? "转写失败" : result.error;
    return updated;
  }
  const fs::path resolved = fs::canonical(absolute, ec);
  updated.media_path = (ec ? absolute : resolved).string();
  updated.transcript.text = text::trim(result.text);
  updated.transcript.status = TranscriptStatus::done;
  updated.transcript.error.clear();
  const fs::path transcript_file = with_extension(absolute, ".txt");
  try {
    write_file_atomically(transcript_file, updated.transcript.text + "\n");
    updated.transcript.path = transcript_file.string();
  } catch (const FileError& e) {
    // The transcript itself is safe in the event; only the side file is missing, and the
    // row says why.
    updated.transcript.path.clear();
    updated.transcript.error = std::string("保存转写文本失败: ") + e.what();
  }
  return updated;
}

MessageEvent _normalize_voice_event(const BridgeConfig& config, const MessageEvent& event) {
  if (!config.voice.enabled || !looks_like_voice_event(event)) return event;
  MessageEvent current = event;
  current.content = _normalize_voice_content(event.content);
  current.content_type = "voice";
  current.transcript.text = text::trim(event.transcript.text);
  current.transcript.path = text::trim(event.transcript.path);
  current.transcript.error = text::trim(event.transcript.error);
  current.transcript.source = text::trim(event.transcript.source);
  if (current.transcript.status == TranscriptStatus::none)
    current.transcript.status = TranscriptStatus::pending_audio;
  if (!current.transcript.text.empty())
    return with_status(std::move(current), TranscriptStatus::done);
  return current;
}

MessageEvent _process_voice_event(const BridgeConfig& config, const MessageEvent& event,
                                  const VoicePassOptions& options) {
  if (!config.voice.enabled || !looks_like_voice_event(event)) return event;
  MessageEvent current = _normalize_voice_event(config, event);
  if (!current.transcript.text.empty()) return current;  // done; no tool needed

  try {
    if (!text::trim(current.media_path).empty()) {
      std::error_code ec;
      if (fs::is_regular_file(current.media_path, ec))
        return _transcribe_staged_audio(config, current, current.media_path, options);
    }

    const std::optional<fs::path> audio = _find_audio_candidate(config, current.sent_at, options);
    if (!audio) return with_status(current, TranscriptStatus::pending_audio);

    fs::path staged;
    try {
      staged = _stage_audio_copy(config, current, *audio);
      claim_recording(config, *audio, staged);
    } catch (const FileError& e) {
      return with_status(current, TranscriptStatus::transcribe_failed,
                         std::string("保存本地语音失败: ") + e.what());
    }
    // Until the transcription has run, the copy waits like audio that has just been found.
    current.media_path = staged.string();
    current = with_status(std::move(current), TranscriptStatus::pending_audio);
    return _transcribe_staged_audio(config, current, staged, options);
  } catch (const VoicePassStopped&) {
    // Nothing after the stop ran; the next pass takes the event up from here (a staged copy
    // included, which belongs to this event from now on).
    return current;
  }
}

std::vector<MessageEvent> enrich_events_with_voice(const BridgeConfig& config,
                                                   std::vector<MessageEvent> events,
                                                   const VoicePassOptions& options) {
  const VoicePass pass(options);
  for (MessageEvent& event : events) {
    event = stop_requested(options) ? _normalize_voice_event(config, event)
                                    : _process_voice_event(config, event, pass.options());
  }
  return events;
}

namespace {

// Writes the processed event back and says whether the row changed. Normalising an old row's
// content can make it equal to another row under the store's duplicate key; the row then keeps
// its content and still gets its voice state, instead of failing the whole sync at every pass.
bool write_voice_update(const EventStore& store, std::int64_t id, const MessageEvent& before,
                        const MessageEvent& after) {
  if (!_voice_fields_changed(before, after)) return false;
  try {
    store.update_voice_event(id, after);
    return true;
  } catch (const StoreError&) {
    if (after.content == before.content) throw;
    MessageEvent keep_content = after;
    keep_content.content = before.content;
    if (!_voice_fields_changed(before, keep_content)) return false;
    store.update_voice_event(id, keep_content);
    return true;
  }
}

}  // namespace

int sync_voice_for_store(const BridgeConfig& config, const EventStore& store, std::int64_t hours,
                         std::int64_t limit, const VoicePassOptions& options) {
  if (!config.voice.enabled) return 0;
  const VoicePass pass(options);
  int updated = 0;
  std::set<std::int64_t> handled;
  auto handle = [&](const StoredEvent& row, bool mark_voice) {
    if (handled.contains(row.id)) return;
    MessageEvent before;
    try {
      before = _event_from_row(row);
    } catch (const StoreError&) {
      // A row whose time cannot be read cannot be matched to audio; it must not stop the
      // other rows from being handled.
      return;
    }
    if (mark_voice && !looks_like_voice_event(before)) return;
    MessageEvent candidate = before;
    if (mark_voice) candidate.content_type = "voice";
    const MessageEvent after = _process_voice_event(config, candidate, pass.options());
    if (write_voice_update(store, row.id, before, after)) ++updated;
    handled.insert(row.id);
  };
  // A stop request ends the sync before the next row; what was written stays written.
  auto handle_rows = [&](const std::vector<StoredEvent>& rows, bool mark_voice) {
    for (const StoredEvent& row : rows) {
      if (stop_requested(options)) return false;
      handle(row, mark_voice);
    }
    return true;
  };
  if (handle_rows(store.recent_voice_candidates(hours, limit), true))
    handle_rows(store.pending_voice_events(limit), false);
  return updated;
}

}  // namespace kestrune
