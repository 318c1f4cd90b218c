#pragma once

#include "errors.hpp"

namespace kestrune {

// WeChat's window could not be read through the accessibility interface; says why.
class AccessibilityError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

}  // namespace kestrune
