#include "files.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <vector>

namespace fs = std::filesystem;

namespace kestrune {
namespace {

std::string reason(int error) { return std::strerror(error); }

// Closes the descriptor and removes the temporary file unless it was renamed into place.
class TempFile {
 public:
  explicit TempFile(const fs::path& target) {
    std::string pattern =
        (target.parent_path() / ("." + target.filename().string() + ".XXXXXX.tmp")).string();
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
  TempFile temp(target);
  temp.write_all(content);
  temp.sync_and_close();
  temp.rename_to(target);
  sync_folder(folder);
}

}  // namespace kestrune
