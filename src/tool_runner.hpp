#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// The one way the product starts another program: an argument vector, never a shell.
namespace kestrune {

struct ToolRun {
  enum class Outcome { exited, signaled, timed_out, not_started };
  Outcome outcome = Outcome::not_started;
  int exit_code = -1;       // for exited
  std::string stdout_text;  // as the tool wrote it (UTF-8 expected)
  std::string stderr_text;
  std::string start_error;  // for not_started: the system's reason

  bool ok() const { return outcome == Outcome::exited && exit_code == 0; }
};

struct ToolOptions {
  // The child and everything it started are killed when this runs out.
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::string> stdin_text;
  // "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> extra_env;
  std::optional<std::filesystem::path> working_dir;
};

// Runs argv[0] (looked up on PATH when it has no slash) and waits for it.
ToolRun run_tool(const std::vector<std::string>& argv, const ToolOptions& options = {});

}  // namespace kestrune
