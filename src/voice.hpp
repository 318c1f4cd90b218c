#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "audio_probe_memory.hpp"
#include "local_time.hpp"
#include "models.hpp"
#include "stop_token.hpp"
#include "store.hpp"
#include "tool_runner.hpp"

// Voice messages: recognising placeholders, finding and transcribing their audio.
namespace kestrune {

// Texts that mark a voice message, and texts that overrule them; both compared case-folded.
inline constexpr std::array<std::string_view, 8> VOICE_MARKERS = {
    "[语音]",   "［语音］",     "[语音消息]",     "［语音消息］",
    "语音消息", "发来一条语音", "发送了一条语音", "sent a voice message",
};
inline constexpr std::array<std::string_view, 2> VOICE_EXCLUDES = {"语音通话", "视频通话"};

// Extensions (lower case) of files that are never probed for audio.
inline constexpr std::array<std::string_view, 14> SKIP_AUDIO_SCAN_SUFFIXES = {
    ".zip", ".css", ".json",  ".gif", ".pdf",  ".jpeg",   ".png",
    ".db",  ".txt", ".plist", ".jpg", ".html", ".sqlite", ".js",
};
// Audio candidates are larger than 0 bytes and at most this size (30 MiB).
inline constexpr std::uintmax_t MAX_AUDIO_FILE_BYTES = 31457280;

// How long each outside tool may run. The defaults are the product's; tests shorten them.
struct VoiceTimeouts {
  std::chrono::milliseconds probe{20'000};
  std::chrono::milliseconds conversion{120'000};
  std::chrono::milliseconds transcription{180'000};
};

// What a voice pass works with besides the configuration. A pass is one call of
// enrich_events_with_voice or sync_voice_for_store.
struct VoicePassOptions {
  VoiceTimeouts timeouts;
  // Probe answers kept across passes, by path, size and modification time; whoever runs pass
  // after pass owns one. Without it a pass remembers the answers of its own probes only.
  AudioProbeMemory* probe_memory = nullptr;
  // Asked before every tool run. Once a stop is requested no tool starts any more: the pass
  // ends with what it has done, and the next one goes on from there.
  const StopToken* stop = nullptr;
  ToolStartObserver on_tool_start;  // told of every tool the pass starts
};

// A step was about to run a tool after a stop request. _process_voice_event turns it into the
// event as far as it got; the other steps let it through.
class VoicePassStopped : public std::runtime_error {
 public:
  VoicePassStopped() : std::runtime_error("the voice pass was asked to stop") {}
};

bool looks_like_voice_text(std::string_view text);
// Looks at the content, the transcript and the source together.
bool looks_like_voice_event(const MessageEvent& event);

// The same events in the same order, voice messages marked and, where possible, transcribed.
// After a stop request the remaining events get only the normalisation that needs no tool.
std::vector<MessageEvent> enrich_events_with_voice(const BridgeConfig& config,
                                                   std::vector<MessageEvent> events,
                                                   const VoicePassOptions& options = {});
// Retries pending voice rows of the store; returns the number of rows updated. A stop request
// ends it after the row at hand, with what it has written.
int sync_voice_for_store(const BridgeConfig& config, const EventStore& store,
                         std::int64_t hours = VOICE_SYNC_HOURS,
                         std::int64_t limit = VOICE_SYNC_LIMIT,
                         const VoicePassOptions& options = {});

// The outcome of one transcription attempt. source is "ffmpeg" when the conversion failed,
// "macos-speech" otherwise.
struct TranscriptionResult {
  bool ok = false;
  std::string text;   // on success: trimmed, never empty
  std::string error;  // on failure
  std::string source;

  bool operator==(const TranscriptionResult&) const = default;
};

// The conversion to WAV failed; the message is the text stored for the user.
class AudioConversionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The steps of the voice stage, each usable on its own. Those that run tools throw
// VoicePassStopped when options.stop was requested before a tool run.

// The event with its voice fields brought up to date (unchanged when it is no voice message
// or the stage is off). After a stop request it is brought as far as it got without another
// tool run: normalised, and with the copy of its audio if one was staged.
MessageEvent _process_voice_event(const BridgeConfig& config, const MessageEvent& event,
                                  const VoicePassOptions& options = {});
// The steps that need no tool: the event marked as voice, its texts trimmed, a blank status
// made "pending_audio" and one with a transcript "done". Unchanged when it is no voice
// message or the stage is off.
MessageEvent _normalize_voice_event(const BridgeConfig& config, const MessageEvent& event);
// "[语音消息]" for blank text or a bare placeholder; any other text trimmed.
std::string _normalize_voice_content(std::string_view text);
// Copies the audio file into the voice storage folder under a name of its own (content,
// modification time and permission bits kept). Throws FileError when the copy fails.
std::filesystem::path _stage_audio_copy(const BridgeConfig& config, const MessageEvent& event,
                                        const std::filesystem::path& source);
MessageEvent _transcribe_staged_audio(const BridgeConfig& config, const MessageEvent& event,
                                      const std::filesystem::path& staged,
                                      const VoicePassOptions& options = {});
// Letters and digits of any script, "_" and "-"; never empty.
std::string _safe_slug(std::string_view session_name);
// Throws StoreError when the row's sent_at is no date-time.
MessageEvent _event_from_row(const StoredEvent& row);
// Whether any of the eight voice fields differs.
bool _voice_fields_changed(const MessageEvent& before, const MessageEvent& after);

// The audio file whose modification time lies closest to the send time, searched in the voice
// inbox, WeChat's resource index and a bounded walk of WeChat's data folder. Each file is
// probed at most once per options.probe_memory.
std::optional<std::filesystem::path> _find_audio_candidate(const BridgeConfig& config,
                                                           const LocalDateTime& sent_at,
                                                           const VoicePassOptions& options = {});
// The ten newest audio files of the inbox, however old; the inbox is created when missing.
std::vector<std::filesystem::path> _recent_inbox_files(const BridgeConfig& config,
                                                       const std::filesystem::path& inbox_dir,
                                                       const LocalDateTime& sent_at,
                                                       std::int64_t window_seconds,
                                                       const VoicePassOptions& options = {});
std::vector<std::filesystem::path> _recent_resinfo_files(const BridgeConfig& config,
                                                         const LocalDateTime& sent_at,
                                                         std::int64_t window_seconds,
                                                         const VoicePassOptions& options = {});
std::vector<std::filesystem::path> _recent_data_root_files(const BridgeConfig& config,
                                                           const LocalDateTime& sent_at,
                                                           std::int64_t window_seconds,
                                                           const VoicePassOptions& options = {});
// The paths that pass the extension, size and time tests and then the probe, in their order.
std::vector<std::filesystem::path> _filter_audio_candidates(
    const std::vector<std::filesystem::path>& paths, const LocalDateTime& sent_at,
    std::int64_t window_seconds, const std::string& ffprobe,
    std::chrono::milliseconds probe_timeout = VoiceTimeouts{}.probe);
// Whether ffprobe reports an audio stream; any failure counts as no.
bool _is_audio_file(const std::filesystem::path& path, const std::string& ffprobe = "ffprobe",
                    std::chrono::milliseconds timeout = VoiceTimeouts{}.probe);
// The 16 kHz mono WAV beside the source, made once and reused. Throws AudioConversionError.
std::filesystem::path _prepare_audio_for_transcription(const BridgeConfig& config,
                                                       const std::filesystem::path& source,
                                                       const VoicePassOptions& options = {});
TranscriptionResult _run_local_transcription(const BridgeConfig& config,
                                             const std::filesystem::path& audio,
                                             const VoicePassOptions& options = {});

}  // namespace kestrune
