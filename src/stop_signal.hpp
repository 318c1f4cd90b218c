#pragma once

#include <chrono>

#include "stop_token.hpp"

// Ctrl+C and a service manager's SIGTERM as a stop request that a loop takes between two
// passes, so a pass (and its store write) always finishes.
namespace kestrune {

// While one exists, SIGINT and SIGTERM only record a stop request; the previous handlers
// come back when it is destroyed. A second signal of the same kind gets the default
// behaviour again, so a pass that hangs can still be ended from the keyboard.
// One at a time per process.
class StopSignal : public StopToken {
 public:
  StopSignal();  // throws std::system_error when the handlers cannot be installed
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  bool stop_requested() const override;
  bool wait_for(std::chrono::milliseconds timeout) const override;

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

}  // namespace kestrune
