#include "audio_probe_cache.hpp"

namespace kestrune {

std::optional<bool> AudioProbeCache::find(const RecordingIdentity& file) const {
  const auto it = by_path_.find(file.path);
  if (it == by_path_.end() || !(it->second.file == file)) return std::nullopt;
  return it->second.audio;
}

void AudioProbeCache::remember(const RecordingIdentity& file, bool audio) {
  if (by_path_.size() >= kMaxEntries && !by_path_.contains(file.path)) by_path_.clear();
  by_path_[file.path] = Entry{file, audio};
}

}  // namespace kestrune
