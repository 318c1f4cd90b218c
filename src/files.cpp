#include "files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

#include "gcc_workarounds.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

std::string reason(int error) { return std::strerror(error); }

// Closes the descriptor and removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const fs::path& target) {
    KESTRUNE_GCC_BUG_105329_BEGIN
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
    KESTRUNE_GCC_BUG_105329_END
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    fd_ = mkstemps(buffer.data(), 4);
    if (fd_ < 0)
      throw FileError("cannot create a temporary file beside " + target.string() + ": " +
                      reason(errno));
    path_ = buffer.data();
  }
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  void write_all(std::string_view content) {
    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        throw FileError("cannot write " + path_ + ": " + reason(errno));
      }
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  void sync_and_close() {
    if (::fsync(fd_) != 0) throw FileError("cannot flush " + path_ + ": " + reason(errno));
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) throw FileError("cannot close " + path_ + ": " + reason(errno));
  }

  void rename_to(const fs::path& target) {
    if (::rename(path_.c_str(), target.c_str()) != 0)
      throw FileError("cannot replace " + target.string() + ": " + reason(errno));
    committed_ = true;
  }

 private:
  int fd_ = -1;
  std::string path_;
  bool committed_ = false;
};

// A writer killed between creating its temporary file and the rename leaves the file behind,
// as large as the content, for ever. The next write of the same target removes such leftovers
// once they are old enough that no live writer can still be busy with them.
constexpr auto kStaleTemporaryAge = std::chrono::minutes(10);

bool is_own_temporary_name(const std::string& name, const std::string& target_name) {
  const std::string prefix = "." + target_name + ".";
  constexpr std::string_view kSuffix = ".tmp";
  constexpr std::size_t kRandomChars = 6;  // mkstemps' XXXXXX
  return name.size() == prefix.size() + kRandomChars + kSuffix.size() && name.starts_with(prefix) &&
         name.ends_with(kSuffix);
}

void remove_stale_temporaries(const fs::path& folder, const fs::path& target) {
  const std::string target_name = target.filename().string();
  const auto now = fs::file_time_type::clock::now();
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_own_temporary_name(it->path().filename().string(), target_name)) continue;
    std::error_code entry_ec;
    if (!it->is_regular_file(entry_ec) || it->is_symlink(entry_ec)) continue;
    const auto written = it->last_write_time(entry_ec);
    // Leftovers that cannot be examined or removed only cost space; the write goes on.
    if (!entry_ec && now - written > kStaleTemporaryAge) fs::remove(it->path(), entry_ec);
  }
}

// Makes the rename itself durable. Some file systems refuse fsync on a folder; the rename
// has then already happened and there is nothing better to do.
void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

int FileDescriptor::close() {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

fs::path home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr)
    return entry->pw_dir;
  return "/";
}

fs::path expand_user(std::string_view path) {
  if (path == "~") return home_dir();
  if (path.starts_with("~/")) return home_dir() / std::string(path.substr(2));
  return fs::path(std::string(path));
}

fs::path canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path result = fs::weakly_canonical(fs::absolute(path), ec);
  if (ec) return fs::absolute(path).lexically_normal();
  return result;
}

fs::path absolute_user_path(std::string_view path) { return canonical_path(expand_user(path)); }

std::string read_file(const fs::path& path) {
  const auto fail = [&](int error) {
    return FileError("cannot read " + path.string() + ": " + reason(error), error);
  };
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) throw fail(errno);
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n == 0) return content;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw fail(errno);
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
}

void write_file_atomically(const fs::path& target, std::string_view content) {
  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw FileError("cannot create folder " + folder.string() + ": " + ec.message());
  remove_stale_temporaries(folder, target);
  TempFile temp(target);
  temp.write_all(content);
  temp.sync_and_close();
  temp.rename_to(target);
  sync_folder(folder);
}

}  // namespace kestrune
