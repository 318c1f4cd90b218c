#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "errors.hpp"

// Paths and whole-file reads and writes shared by the modules that own state files.
namespace kestrune {

// A file could not be read or written; the message names the file and the reason.
class FileError : public UserError {
 public:
  explicit FileError(const std::string& message, int error_number = 0)
      : UserError(message), error_number_(error_number) {}
  // The system's errno for the failure, 0 when it came from elsewhere.
  int error_number() const { return error_number_; }

 private:
  int error_number_;
};

// Owns an open file descriptor and closes it.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int get() const { return fd_; }
  // Closes now, so that a failing close can be reported; returns close's result.
  int close();

 private:
  int fd_;
};

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path home_dir();
// A leading "~" or "~/" replaced by the home folder; anything else unchanged.
std::filesystem::path expand_user(std::string_view path);
// Absolute, "." and ".." removed, symbolic links resolved as far as the path exists.
std::filesystem::path canonical_path(const std::filesystem::path& path);
// A path the user typed, as tools get it: "~" expanded, then made canonical as above.
std::filesystem::path absolute_user_path(std::string_view path);

// The whole file as bytes. Throws FileError ("cannot read <path>: <reason>", with errno) when
// it cannot be opened or read: missing, a folder, no permission.
std::string read_file(const std::filesystem::path& path);

// Replaces target with content in one rename: a temporary file "." + name + ".<random>.tmp"
// in the same folder, readable by the owner only, flushed to disk before the rename so a
// crash leaves either the old or the new file. Missing parent folders are created.
// On failure the target is untouched and FileError is thrown.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

}  // namespace kestrune
