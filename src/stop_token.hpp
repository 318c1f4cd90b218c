#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

// A request to stop a loop between two of its passes, and the pause that wakes on it.
namespace kestrune {

// What a loop asks between passes. The command line feeds it from SIGINT and SIGTERM
// (StopSignal); a thread that owns a loop feeds it with StopFlag.
class StopToken {
 public:
  virtual ~StopToken() = default;

  virtual bool stop_requested() const = 0;
  // Sleeps up to timeout, waking at once on a stop request; returns whether one came.
  virtual bool wait_for(std::chrono::milliseconds timeout) const = 0;
};

// A stop request set by any thread. Once requested, it stays requested.
class StopFlag : public StopToken {
 public:
  void request_stop();

  bool stop_requested() const override;
  bool wait_for(std::chrono::milliseconds timeout) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool requested_ = false;
};

}  // namespace kestrune
