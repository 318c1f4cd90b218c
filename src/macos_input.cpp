#include "macos_input.hpp"

#include <string>
#include <vector>

#include "applescript.hpp"
#include "tool_runner.hpp"

namespace kestrune {
namespace {

void run_or_throw(const std::vector<std::string>& argv, std::string_view fallback) {
  const ToolRun run = run_tool(argv);
  if (!run.ok()) throw InputAutomationError(tool_failure_message(run, fallback));
}

void run_helper(const char* script, std::vector<std::string> args, std::string_view fallback) {
  std::vector<std::string> argv{fixed_tool_program(FixedTool::swift),
                                helper_script_path(script).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  run_or_throw(argv, fallback);
}

}  // namespace

void activate_application(std::string_view app_name) {
  run_or_throw({fixed_tool_program(FixedTool::osascript), "-e",
                "tell application " + applescript_string_literal(app_name) + " to activate"},
               "failed to activate application");
}

void click_point(int x, int y) {
  run_helper("click_point.swift", {std::to_string(x), std::to_string(y)}, "failed to click point");
}

void scroll_point(int x, int y, int delta) {
  run_helper("scroll_point.swift", {std::to_string(x), std::to_string(y), std::to_string(delta)},
             "failed to scroll point");
}

}  // namespace kestrune
