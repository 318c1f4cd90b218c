#include "applescript.hpp"

#include "text.hpp"
#include "tool_runner.hpp"

namespace kestrune {

std::string applescript_string_literal(std::string_view text) {
  std::string literal = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') literal.push_back('\\');
    literal.push_back(c);
  }
  literal.push_back('"');
  return literal;
}

std::string applescript_lines(std::initializer_list<std::string_view> lines) {
  std::string script;
  for (std::string_view line : lines) {
    if (!script.empty()) script.push_back('\n');
    script.append(line);
  }
  return text::trim(script);
}

std::string _run_osascript(const std::string& script) {
  const ToolRun run = run_tool({fixed_tool_program(FixedTool::osascript), "-e", script});
  if (run.outcome == ToolRun::Outcome::not_started)
    throw OsascriptUnavailable(tool_failure_message(run, ""));
  // A status of a tool killed by a signal is shown as the signal's negative number.
  const int status = run.outcome == ToolRun::Outcome::exited ? run.exit_code : -run.exit_code;
  const std::string error = text::trim(run.stderr_text);
  if (status != 0 && !error.empty()) return "ERROR:" + std::to_string(status) + ":" + error;
  return text::trim(run.stdout_text);
}

}  // namespace kestrune
