#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "models.hpp"

// The command line: one global option and seventeen commands.
namespace kestrune {

// Everything the parser reads. Options of different commands with different defaults
// have fields of their own.
struct CliArgs {
  std::string config = "bridge.config.json";
  std::string command;
  std::string dir = ".";
  std::int64_t hours = 24;                      // digest, sessions, events
  std::int64_t limit = 20;                      // events, notifications, snapshots
  std::int64_t voice_hours = VOICE_SYNC_HOURS;  // voice-sync
  std::int64_t voice_limit = VOICE_SYNC_LIMIT;  // voice-sync
  std::string ui_output = "./runtime/wechat_ui_dump.txt";
  std::string ocr_output = "./runtime/wechat_sidebar_ocr.txt";
  std::optional<std::string> name;  // scan-visible
  std::int64_t scan_limit = 6;      // scan-visible
  std::int64_t pages = 4;           // scan-visible
  std::int64_t sidebar_pages = 4;
  std::int64_t per_page_limit = 8;
  std::int64_t body_pages = 4;
  std::string host = "0.0.0.0";
  std::int64_t port = 8765;
  bool no_browser = false;
  bool once = false;
};

// The parser, bound to args, which must outlive it.
std::unique_ptr<CLI::App> build_parser(CliArgs& args);

// Parses args (without the program name), runs one command and returns the exit status:
// 0 done, 1 an error (expected ones on out, others on err), 2 a usage error.
int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Whether dispatch has a handler for a command name the parser accepts.
bool _has_command_handler(std::string_view command);
// Whether a command expects an error: its text then goes to standard output, else to standard
// error; the status is 1 either way.
bool _command_expects(std::string_view command, const std::exception& error);

}  // namespace kestrune
