#include "ocr.hpp"

#include <algorithm>
#include <optional>

#include "files.hpp"
#include "text.hpp"
#include "tool_runner.hpp"

namespace kestrune {
namespace {

constexpr const char* kOcrScript = "ocr_sidebar.swift";

std::optional<OCRLine> parse_line(std::string_view line) {
  const std::vector<std::string_view> fields = text::split(line, '\t');
  if (fields.size() != 5) return std::nullopt;
  const std::optional<double> x = text::parse_real(fields[1]);
  const std::optional<double> y = text::parse_real(fields[2]);
  const std::optional<double> width = text::parse_real(fields[3]);
  const std::optional<double> height = text::parse_real(fields[4]);
  if (!x || !y || !width || !height) return std::nullopt;
  return OCRLine{text::trim(fields[0]), *x, *y, *width, *height};
}

}  // namespace

std::vector<OCRLine> recognize_text_lines(std::string_view image_path) {
  const ToolRun run =
      run_tool({fixed_tool_program(FixedTool::swift), helper_script_path(kOcrScript).string(),
                absolute_user_path(image_path).string()});
  if (!run.ok()) throw OCRError(tool_failure_message(run, "unknown OCR failure"));
  std::vector<OCRLine> lines;
  for (const std::string& line : text::split_lines(run.stdout_text))
    if (std::optional<OCRLine> parsed = parse_line(line)) lines.push_back(std::move(*parsed));
  std::stable_sort(lines.begin(), lines.end(), [](const OCRLine& a, const OCRLine& b) {
    if (a.top() != b.top()) return a.top() < b.top();
    return a.x < b.x;
  });
  return lines;
}

}  // namespace kestrune
