#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kestrune::testing {

// What the stand-in OCR tool (KESTRUNE_TEST_OCR_LINES) prints for a sidebar that shows these
// rows from the top down: each chat's name on one line and its preview on the line below.
std::string sidebar_ocr_lines(const std::vector<std::pair<std::string, std::string>>& rows);

}  // namespace kestrune::testing
