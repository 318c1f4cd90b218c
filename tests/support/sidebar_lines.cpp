#include "support/sidebar_lines.hpp"

#include <cstdio>

namespace kestrune::testing {
namespace {

// One recognised line: text, x, y (from the bottom), width, height, as the OCR helper prints.
std::string ocr_line(const std::string& text, double y) {
  char numbers[64];
  std::snprintf(numbers, sizeof numbers, "\t0.2\t%.2f\t0.5\t0.03\n", y);
  return text + numbers;
}

}  // namespace

std::string sidebar_ocr_lines(const std::vector<std::pair<std::string, std::string>>& rows) {
  std::string out;
  double y = 0.90;
  for (const auto& [name, preview] : rows) {
    out += ocr_line(name, y);
    out += ocr_line(preview, y - 0.04);
    y -= 0.12;
  }
  return out;
}

}  // namespace kestrune::testing
