#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

// Running AppleScript through osascript, with the in-band error answers the scripts use.
namespace kestrune {

// osascript could not be started at all (no such program on this machine); says why.
// Each caller reports it through its own error type.
class OsascriptUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// text as an AppleScript string literal, quotes included, with backslashes and double quotes
// escaped, so an application name cannot end the literal and add script of its own.
std::string applescript_string_literal(std::string_view text);

// Script lines joined by line feeds, the whole text trimmed.
std::string applescript_lines(std::initializer_list<std::string_view> lines);

// Runs `osascript -e script`. When osascript exits non-zero with a message the answer is
// "ERROR:<exit status>:<trimmed standard error>"; otherwise the trimmed standard output, the
// same form the scripts' own error traps answer in. Throws OsascriptUnavailable when osascript
// cannot be started.
std::string _run_osascript(const std::string& script);

}  // namespace kestrune
