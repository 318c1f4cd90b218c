#include "thread_name.hpp"

#include <pthread.h>

#include <string>

namespace kestrune {
namespace {

// Linux's limit, counted without the terminating zero; macOS allows more but nothing needs it.
constexpr std::size_t kMaxNameBytes = 15;

}  // namespace

void name_this_thread(std::string_view name) {
  const std::string cut(name.substr(0, kMaxNameBytes));
#if defined(__APPLE__)
  pthread_setname_np(cut.c_str());
#elif defined(__linux__)
  // A failed naming leaves the thread unnamed, which changes nothing else.
  (void)pthread_setname_np(pthread_self(), cut.c_str());
#endif
}

}  // namespace kestrune
