#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.hpp"
#include "tool_runner.hpp"

namespace kestrune::testing {

// Runs build/kestrune through run_tool on a thread of its own, so a test can signal the
// process while it runs. A small shell wrapper records the pid and then execs the program,
// which keeps the pid.
class BackgroundKestrune {
 public:
  BackgroundKestrune(const std::vector<std::string>& args, const std::filesystem::path& working_dir,
                     const std::filesystem::path& home, std::vector<std::string> extra_env = {});
  // Kills the process if it still runs.
  ~BackgroundKestrune();
  BackgroundKestrune(const BackgroundKestrune&) = delete;
  BackgroundKestrune& operator=(const BackgroundKestrune&) = delete;

  // The process id, waiting for the wrapper to record it; throws after timeout.
  pid_t pid(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void send(int signal_number);
  // Waits for the end of the run (at most the runner's one-minute time-out).
  ToolRun wait();

 private:
  TempDir scratch_;
  std::future<ToolRun> result_;
  pid_t pid_ = -1;
  bool finished_ = false;
};

}  // namespace kestrune::testing
