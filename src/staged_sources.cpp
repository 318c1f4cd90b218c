#include "staged_sources.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "files.hpp"
#include "json_io.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

std::optional<Json::number_integer_t> integer_at(const Json& line, const char* key) {
  const auto it = line.find(key);
  if (it == line.end() || !it->is_number_integer()) return std::nullopt;
  return it->get<Json::number_integer_t>();
}

std::optional<std::string> text_at(const Json& line, const char* key) {
  const auto it = line.find(key);
  if (it == line.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<RecordingIdentity> recording_identity(const fs::path& path) {
  std::error_code ec;
  const fs::path canonical = fs::canonical(path, ec);
  struct stat info {};
  if (ec || ::stat(canonical.c_str(), &info) != 0) return std::nullopt;
#if defined(__APPLE__)
  const timespec mtime = info.st_mtimespec;
#else
  const timespec mtime = info.st_mtim;
#endif
  return RecordingIdentity{canonical.string(), static_cast<std::uintmax_t>(info.st_size),
                           static_cast<std::int64_t>(mtime.tv_sec),
                           static_cast<std::int64_t>(mtime.tv_nsec)};
}

StagedSources::StagedSources(fs::path storage_dir) : file_(storage_dir / STAGED_SOURCES_FILE) {
  std::string content;
  try {
    content = read_file(file_);
  } catch (const FileError&) {
    return;  // nothing staged yet, or unreadable: no recording counts as taken
  }
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    const Json line =
        Json::parse(content.substr(start, end - start), nullptr, /*allow_exceptions=*/false);
    start = end + 1;
    if (!line.is_object()) continue;
    const auto path = text_at(line, "source");
    const auto copy = text_at(line, "copy");
    const auto size = integer_at(line, "size");
    const auto seconds = integer_at(line, "mtime_seconds");
    const auto nanos = integer_at(line, "mtime_nanos");
    if (!path || !copy || !size || *size < 0 || !seconds || !nanos) continue;
    by_path_.emplace(*path,
                     Entry{{*path, static_cast<std::uintmax_t>(*size), *seconds, *nanos}, *copy});
  }
}

bool StagedSources::taken(const fs::path& recording) const {
  if (by_path_.empty()) return false;
  const std::optional<RecordingIdentity> identity = recording_identity(recording);
  if (!identity) return false;
  const auto [first, last] = by_path_.equal_range(identity->path);
  for (auto it = first; it != last; ++it) {
    std::error_code ec;
    if (it->second.recording == *identity && fs::exists(it->second.copy, ec)) return true;
  }
  return false;
}

void StagedSources::record(const fs::path& recording, const fs::path& copy) {
  const std::optional<RecordingIdentity> identity = recording_identity(recording);
  if (!identity) return;  // it vanished after the copy; nothing is left to keep apart
  std::error_code ec;
  const fs::path absolute_copy = fs::absolute(copy, ec);
  const Entry entry{*identity, (ec ? copy : absolute_copy).string()};
  Json line = Json::object();
  line["source"] = entry.recording.path;
  line["size"] = entry.recording.size;
  line["mtime_seconds"] = entry.recording.mtime_seconds;
  line["mtime_nanos"] = entry.recording.mtime_nanos;
  line["copy"] = entry.copy;
  const std::string text = to_compact_json(line) + "\n";
  // One short append per staging: appends of one write each do not interleave, so two
  // processes staging at once both keep their line.
  const int fd = ::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw FileError("cannot write " + file_.string() + ": " + std::strerror(errno));
  const ssize_t written = ::write(fd, text.data(), text.size());
  const int write_error = errno;
  const bool synced = written == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
  const int sync_error = errno;
  ::close(fd);
  if (!synced)
    throw FileError("cannot write " + file_.string() + ": " +
                    std::strerror(written < 0 ? write_error : sync_error));
  by_path_.emplace(entry.recording.path, entry);
}

}  // namespace kestrune
