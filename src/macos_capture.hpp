#pragma once

#include "errors.hpp"

namespace kestrune {

// WeChat's window could not be located or captured; says why.
class ScreenCaptureError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

}  // namespace kestrune
