#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

// Which recordings have been staged for a voice message, so that one recording is never
// attached to a second message. Kept as one JSON line per staged copy in STAGED_SOURCES_FILE
// inside the voice storage folder; lines are only ever appended.
namespace kestrune {

inline constexpr const char* STAGED_SOURCES_FILE = "staged_sources.jsonl";

// A recording as it was when staged: the same path with another size or modification time
// is a new recording.
struct RecordingIdentity {
  std::string path;  // canonical
  std::uintmax_t size = 0;
  std::int64_t mtime_seconds = 0;
  std::int64_t mtime_nanos = 0;

  bool operator==(const RecordingIdentity&) const = default;
};

// The recording a path names now; nothing when it cannot be examined.
std::optional<RecordingIdentity> recording_identity(const std::filesystem::path& path);

class StagedSources {
 public:
  // Reads the record of storage_dir; a missing file is an empty record, damaged lines are
  // passed over (a staging whose line was lost only makes that recording free again).
  explicit StagedSources(std::filesystem::path storage_dir);

  // Whether the recording was staged into a copy that still exists. A copy the user removed
  // frees its recording, so the message it belonged to can stage it again.
  bool taken(const std::filesystem::path& recording) const;
  // Appends the staging of recording into copy, durably. Throws FileError.
  void record(const std::filesystem::path& recording, const std::filesystem::path& copy);

 private:
  struct Entry {
    RecordingIdentity recording;
    std::string copy;
  };
  std::filesystem::path file_;
  std::multimap<std::string, Entry> by_path_;
};

}  // namespace kestrune
