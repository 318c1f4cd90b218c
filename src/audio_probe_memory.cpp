#include "audio_probe_memory.hpp"

namespace kestrune {

void AudioProbeMemory::start_pass() {
  std::erase_if(by_path_,
                [](const auto& item) { return item.second.answer == ProbeAnswer::no_answer; });
}

std::optional<ProbeAnswer> AudioProbeMemory::find(const RecordingIdentity& file) const {
  const auto it = by_path_.find(file.path);
  if (it == by_path_.end() || !(it->second.file == file)) return std::nullopt;
  return it->second.answer;
}

void AudioProbeMemory::remember(const RecordingIdentity& file, ProbeAnswer answer) {
  if (by_path_.size() >= kMaxEntries && !by_path_.contains(file.path)) by_path_.clear();
  by_path_[file.path] = Entry{file, answer};
}

}  // namespace kestrune
