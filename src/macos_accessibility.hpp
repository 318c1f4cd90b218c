#pragma once

#include <stdexcept>

namespace kestrune {

// WeChat's window could not be read through the accessibility interface; says why.
class AccessibilityError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kestrune
