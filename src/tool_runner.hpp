#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The one way the product starts another program: an argument vector, never a shell.
namespace kestrune {

struct ToolRun {
  // output_overflow: the tool wrote more than ToolOptions::output_limit to one stream and was
  // killed; the text kept ends at the limit.
  enum class Outcome { exited, signaled, timed_out, output_overflow, not_started };
  Outcome outcome = Outcome::not_started;
  int exit_code = -1;       // for exited; the signal number for signaled
  std::string stdout_text;  // as the tool wrote it (UTF-8 expected)
  std::string stderr_text;
  std::string start_error;  // for not_started: the program and the system's reason

  bool ok() const { return outcome == Outcome::exited && exit_code == 0; }
};

// Hears of every program run_tool is asked to start, with its argument vector, before it is
// looked up and started (a program that cannot start is heard of too). Tests and benchmarks
// count runs with it.
using ToolStartObserver = std::function<void(const std::vector<std::string>& argv)>;

// What a tool may write to each of stdout and stderr; far more than any tool we run prints.
inline constexpr std::size_t DEFAULT_TOOL_OUTPUT_LIMIT = std::size_t{4} << 20;

struct ToolOptions {
  // The child and everything it started are killed when this runs out.
  std::optional<std::chrono::milliseconds> timeout;
  // Bytes kept of each output stream; a tool that writes more is killed (output_overflow).
  std::size_t output_limit = DEFAULT_TOOL_OUTPUT_LIMIT;
  std::optional<std::string> stdin_text;
  // "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> extra_env;
  std::optional<std::filesystem::path> working_dir;
  ToolStartObserver on_start;  // empty: nobody is told
};

// Runs argv[0] and waits for it. A name without a slash is looked up on the PATH the child
// will see (extra_env included).
ToolRun run_tool(const std::vector<std::string>& argv, const ToolOptions& options = {});

// Why a finished run failed, as users are told: the tool's trimmed standard error, else its
// trimmed standard output, else the calling operation's fallback. A run that could not start
// gives "cannot start " and the system's reason; one that timed out, "timed out".
std::string tool_failure_message(const ToolRun& run, std::string_view fallback);

// Starts argv[0] in a session of its own with no input or output and does not wait for it;
// the child is reaped in the background. "" when it started, else the reason it did not.
std::string start_detached(const std::vector<std::string>& argv);

// Programs the product runs under a fixed name rather than a configured path.
enum class FixedTool { swift, osascript, screencapture, open, xdg_open };

// What to start for a fixed tool. When KESTRUNE_TOOL_DIR names a folder holding a file of the
// tool's base name ("swift", "osascript", "screencapture", "open", "xdg-open"), that file;
// otherwise the tool's usual place ("swift" is looked up on PATH).
std::string fixed_tool_program(FixedTool tool);

// Absolute path of a file or folder that ships with the product (a path such as "bin/x" or
// "mobile_app"): beside the installed program, in its share/kestrune or Resources folder, or
// in the source tree of a build. When none holds it, the path in the last candidate.
std::filesystem::path product_resource_path(std::string_view relative);

// Absolute path of a helper script of the product's bin folder, which lies beside the
// installed program or, in a build tree, in the source tree. When no candidate folder holds
// the script, the path it would have in the last candidate (the run then reports it missing).
std::filesystem::path helper_script_path(std::string_view name);

}  // namespace kestrune
