#pragma once

#include "errors.hpp"

namespace kestrune {

// The text-recognition tool failed or gave output that cannot be read; says why.
class OCRError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

}  // namespace kestrune
