#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tool_runner.hpp"

namespace kestrune::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// Makes folder the working folder for the life of the object, then goes back.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::filesystem::path& folder);
  ~ScopedWorkingDir();
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path previous_;
};

// Points KESTRUNE_TOOL_DIR at the stand-ins of tests/tools (osascript, screencapture, swift)
// and sets their steering variables for the life of the object. Each stand-in's script
// documents its variables; the ones not set keep the stand-in's defaults.
class StandInTools {
 public:
  StandInTools();
  StandInTools(const StandInTools&) = delete;
  StandInTools& operator=(const StandInTools&) = delete;

  void set(const std::string& name, const std::string& value);
  // The same settings as "NAME=value" entries, for a child process.
  std::vector<std::string> environment() const;

 private:
  std::vector<std::pair<std::string, std::string>> settings_;
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
};

void write_text(const std::filesystem::path& path, const std::string& content);
std::string read_text(const std::filesystem::path& path);
// Every entry below folder, as sorted paths relative to it.
std::vector<std::string> folder_listing(const std::filesystem::path& folder);

// Runs build/kestrune with args in working_dir, HOME set to home (and XDG_CONFIG_HOME
// under it), plus any extra "NAME=value" entries.
ToolRun run_kestrune(const std::vector<std::string>& args, const std::filesystem::path& working_dir,
                     const std::filesystem::path& home, std::vector<std::string> extra_env = {});

}  // namespace kestrune::testing
