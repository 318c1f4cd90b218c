#include "stop_signal.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <system_error>

namespace kestrune {
namespace {

constexpr std::array<int, 2> kStopSignals{SIGINT, SIGTERM};

// The handler can reach nothing but globals; it only needs the pipe to write to.
volatile sig_atomic_t g_stop_fd = -1;
std::array<struct sigaction, kStopSignals.size()> g_previous{};

void on_stop_signal(int) {
  const int saved_errno = errno;
  const char byte = 1;
  // The pipe is non-blocking: when it is full a request is already pending.
  [[maybe_unused]] const ssize_t ignored = ::write(g_stop_fd, &byte, 1);
  errno = saved_errno;
}

[[noreturn]] void fail(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

void set_flags(int fd) {
  if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0 ||
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    fail("cannot set up the stop pipe");
}

}  // namespace

StopSignal::StopSignal() {
  if (g_stop_fd != -1) {
    errno = EBUSY;
    fail("a stop handler is already installed");
  }
  int fds[2];
  if (::pipe(fds) != 0) fail("cannot create the stop pipe");
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  try {
    set_flags(read_fd_);
    set_flags(write_fd_);
  } catch (...) {
    ::close(read_fd_);
    ::close(write_fd_);
    throw;
  }
  g_stop_fd = write_fd_;
  struct sigaction action {};
  action.sa_handler = on_stop_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESETHAND | SA_RESTART;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (::sigaction(kStopSignals[i], &action, &g_previous[i]) != 0) {
      const int error = errno;
      for (std::size_t j = 0; j < i; ++j) ::sigaction(kStopSignals[j], &g_previous[j], nullptr);
      g_stop_fd = -1;
      ::close(read_fd_);
      ::close(write_fd_);
      errno = error;
      fail("cannot install the stop handler");
    }
  }
}

StopSignal::~StopSignal() {
  for (std::size_t i = 0; i < kStopSignals.size(); ++i)
    ::sigaction(kStopSignals[i], &g_previous[i], nullptr);
  g_stop_fd = -1;
  ::close(read_fd_);
  ::close(write_fd_);
}

bool StopSignal::stop_requested() const { return wait_for(std::chrono::milliseconds(0)); }

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  using Clock = std::chrono::steady_clock;
  // Beyond a year nobody is waiting any more, and the clock arithmetic stays in range.
  const auto capped = std::min<std::chrono::milliseconds>(timeout, std::chrono::hours(24 * 366));
  const Clock::time_point deadline = Clock::now() + capped;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    const int wait_ms = static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    pollfd fd{read_fd_, POLLIN, 0};
    // The byte is left in the pipe: once requested, a stop stays requested.
    const int ready = ::poll(&fd, 1, wait_ms);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) fail("cannot wait for a stop request");
    if (ready == 0 && Clock::now() >= deadline) return false;
  }
}

}  // namespace kestrune
