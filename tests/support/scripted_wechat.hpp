#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace kestrune::testing {

// One recognised line as the OCR tool reports it: its box starts `top` down from the image's
// top edge and is 0.03 of the image high.
struct ScreenLine {
  std::string text;
  double top = 0;
  double x = 0.2;
};

// Sidebar rows of (chat name, preview): each name line with its preview 0.04 below it, rows
// 0.12 apart from the top.
std::vector<ScreenLine> sidebar_rows(const std::vector<std::pair<std::string, std::string>>& rows);
// Message lines of a chat body, top to bottom, 0.02 apart.
std::vector<ScreenLine> body_lines(const std::vector<std::string>& texts);

// A small WeChat played by the stand-in tools, in a fresh working folder: the window answers
// "0,25,1000,700"; each text recognition gets the next scripted answer, in the order the
// product asks (a recognition with nothing scripted fails); every activate, window query,
// capture, recognition, click and scroll is recorded in order.
class ScriptedWeChat {
 public:
  ScriptedWeChat();
  ScriptedWeChat(const ScriptedWeChat&) = delete;
  ScriptedWeChat& operator=(const ScriptedWeChat&) = delete;

  const std::filesystem::path& folder() const { return dir_.path(); }
  StandInTools& tools() { return tools_; }

  // What the next recognition reads.
  void add_screen(const std::vector<ScreenLine>& lines);
  // The next recognition fails with this message.
  void add_ocr_failure(const std::string& message);
  // The actions so far: "activate", "window", "capture x,y,w,h", "ocr", "click x y",
  // "scroll x y delta".
  std::vector<std::string> actions() const;
  // How many recognitions ran.
  int recognitions() const;

  // Runs build/kestrune in the folder with the stand-ins (real pauses).
  ToolRun run(const std::vector<std::string>& args) const;

 private:
  TempDir dir_;
  ScopedWorkingDir cwd_;
  StandInTools tools_;
  int screens_ = 0;
};

}  // namespace kestrune::testing
