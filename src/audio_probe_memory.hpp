#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "staged_sources.hpp"

// What ffprobe said about candidate audio files. The voice search asks about the same inbox
// files for every pending message and at every pass; a file that has not changed gives the
// same answer, so it is probed once.
namespace kestrune {

enum class ProbeAnswer {
  audio,
  not_audio,
  // ffprobe gave no verdict: it could not start, timed out, was killed or wrote too much.
  // Such a file counts as no audio for the rest of the pass only.
  no_answer,
};

// Used by one thread at a time: the voice stages of one watch service, or one voice pass.
class AudioProbeMemory {
 public:
  // A new pass begins: answers ffprobe did not give are forgotten, so a tool that was missing
  // or hung gets its chance again.
  void start_pass();
  // The remembered answer for the file as it is now: nothing when it was never probed, or has
  // changed (path, size or modification time) since.
  std::optional<ProbeAnswer> find(const RecordingIdentity& file) const;
  void remember(const RecordingIdentity& file, ProbeAnswer answer);

 private:
  // Files come and go; past this many the memory starts afresh rather than grow for ever.
  static constexpr std::size_t kMaxEntries = 10'000;

  struct Entry {
    RecordingIdentity file;
    ProbeAnswer answer = ProbeAnswer::no_answer;
  };
  std::map<std::string, Entry> by_path_;
};

}  // namespace kestrune
