#pragma once

#include <string_view>

// Names the calling thread, so a debugger, top -H or a crash report tells the launcher's
// threads apart. Names longer than the system allows (15 bytes on Linux) are cut; systems
// without thread names ignore the call.
namespace kestrune {

void name_this_thread(std::string_view name);

}  // namespace kestrune
