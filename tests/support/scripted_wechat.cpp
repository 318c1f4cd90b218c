#include "support/scripted_wechat.hpp"

#include <sstream>

namespace fs = std::filesystem;

namespace kestrune::testing {
namespace {

constexpr double kLineHeight = 0.03;

fs::path pages_folder(const TempDir& dir) { return dir / "ocr_pages"; }

}  // namespace

std::vector<ScreenLine> sidebar_rows(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::vector<ScreenLine> lines;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // Row 0 puts its name at 0.05 and its preview at 0.09; row 1 puts them at 0.17 and 0.21.
    const double top = 0.05 + 0.12 * static_cast<double>(i);
    lines.push_back({rows[i].first, top});
    lines.push_back({rows[i].second, top + 0.04});
  }
  return lines;
}

std::vector<ScreenLine> body_lines(const std::vector<std::string>& texts) {
  std::vector<ScreenLine> lines;
  for (std::size_t i = 0; i < texts.size(); ++i)
    lines.push_back({texts[i], 0.02 + 0.02 * static_cast<double>(i)});
  return lines;
}

// cwd_ is declared after dir_, so the working folder switches only once the fresh folder exists.
ScriptedWeChat::ScriptedWeChat() : cwd_(dir_.path()) {
  fs::create_directories(pages_folder(dir_));
  tools_.set("KESTRUNE_TEST_OCR_PAGES", pages_folder(dir_).string());
  tools_.set("KESTRUNE_TEST_ACTION_LOG", (dir_ / "actions.log").string());
  tools_.set("KESTRUNE_TEST_OSASCRIPT_WINDOW", "0,25,1000,700");
}

void ScriptedWeChat::add_screen(const std::vector<ScreenLine>& lines) {
  std::ostringstream answer;
  for (const ScreenLine& line : lines)
    answer << line.text << '\t' << line.x << '\t' << (1.0 - line.top - kLineHeight) << '\t' << 0.5
           << '\t' << kLineHeight << '\n';
  // Pre-increment numbers the pages from 1 in the order they were added.
  write_text(pages_folder(dir_) / (std::to_string(++screens_) + ".txt"), answer.str());
}

void ScriptedWeChat::add_ocr_failure(const std::string& message) {
  write_text(pages_folder(dir_) / (std::to_string(++screens_) + ".fail"), message);
}

std::vector<std::string> ScriptedWeChat::actions() const {
  std::vector<std::string> actions;
  // A missing log means nothing was done yet, so the result is empty.
  std::istringstream log(fs::exists(dir_ / "actions.log") ? read_text(dir_ / "actions.log") : "");
  for (std::string line; std::getline(log, line);) actions.push_back(line);
  return actions;
}

int ScriptedWeChat::recognitions() const {
  const fs::path counter = pages_folder(dir_) / "count";
  // A missing count file means no recognition has run.
  return fs::exists(counter) ? std::stoi(read_text(counter)) : 0;
}

ToolRun ScriptedWeChat::run(const std::vector<std::string>& args) const {
  // The scripted folder serves as both the working folder and HOME.
  return run_kestrune(args, dir_.path(), dir_.path(), tools_.environment());
}

}  // namespace kestrune::testing
