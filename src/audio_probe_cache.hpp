#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "staged_sources.hpp"

// Probe results of candidate audio files. The voice stage asks about the same inbox files for
// every pending message and at every pass; a file that has not changed gives the same answer,
// so it is probed once.
namespace kestrune {

class AudioProbeCache {
 public:
  // The remembered answer for the file as it is now: nothing when it was never probed, or has
  // changed (path, size or modification time) since.
  std::optional<bool> find(const RecordingIdentity& file) const;
  void remember(const RecordingIdentity& file, bool audio);

 private:
  // Files come and go; past this many the memory starts afresh rather than grow for ever.
  static constexpr std::size_t kMaxEntries = 10'000;

  struct Entry {
    RecordingIdentity file;
    bool audio = false;
  };
  std::map<std::string, Entry> by_path_;
};

}  // namespace kestrune
