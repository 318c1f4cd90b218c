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
  using UserError::UserError;
};

// The user's home folder: $HOME, else the password database's entry.
std::filesystem::path home_dir();
// A leading "~" or "~/" replaced by the home folder; anything else unchanged.
std::filesystem::path expand_user(std::string_view path);
// Absolute, "." and ".." removed, symbolic links resolved as far as the path exists.
std::filesystem::path canonical_path(const std::filesystem::path& path);

// The whole file as bytes. Throws FileError, with errno's reason, when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Replaces target with content in one rename: a temporary file "." + name + ".<random>.tmp"
// in the same folder, readable by the owner only, flushed to disk before the rename so a
// crash leaves either the old or the new file. Missing parent folders are created.
// On failure the target is untouched and FileError is thrown.
void write_file_atomically(const std::filesystem::path& target, std::string_view content);

}  // namespace kestrune
