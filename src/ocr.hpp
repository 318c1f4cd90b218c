#pragma once

#include <stdexcept>

namespace kestrune {

// The text-recognition tool failed or gave output that cannot be read; says why.
class OCRError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kestrune
