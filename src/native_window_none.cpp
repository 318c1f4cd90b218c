#include "native_window.hpp"

namespace kestrune {

void show_native_window(const NativeWindowOptions&) {
  throw NativeWindowUnavailable(
      "this build has no native window (WebKitGTK 4.1 was not found when it was built)");
}

}  // namespace kestrune
