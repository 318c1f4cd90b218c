#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"

// On-device text recognition of an image, through bin/ocr_sidebar.swift.
namespace kestrune {

// The text-recognition tool failed or gave output that cannot be read; says why.
class OCRError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// One recognised line of text. The box is in fractions of the image, with the origin at the
// image's bottom-left corner: y is the box's lower edge, measured upwards.
struct OCRLine {
  std::string text;  // trimmed; may be empty
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  // The box's upper edge measured down from the image's top, as a fraction of its height:
  // what orders lines top to bottom and turns a box back into a screen row.
  double top() const { return 1.0 - (y + height); }

  bool operator==(const OCRLine&) const = default;
};

// The lines of the image ("~" expanded, made absolute), ordered by top, then x; lines with
// equal keys keep the tool's order. Output lines that are not five TAB-separated fields with
// four numbers are skipped. Throws OCRError with the tool's message, or "unknown OCR failure".
std::vector<OCRLine> recognize_text_lines(std::string_view image_path);

}  // namespace kestrune
