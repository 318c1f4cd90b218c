#pragma once

#include <stdexcept>

namespace kestrune {

// WeChat's window could not be located or captured; says why.
class ScreenCaptureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace kestrune
