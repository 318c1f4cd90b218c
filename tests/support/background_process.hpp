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

// Runs a program through run_tool on a thread of its own, so a test can signal the process
// while it runs. A small shell wrapper records the pid and then execs the program, which
// keeps the pid.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::vector<std::string>& argv, ToolOptions options);
  // Kills the process if it still runs.
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // The process id, waiting for the wrapper to record it; throws after timeout.
  pid_t pid(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  void send(int signal_number);
  bool running() const;
  // Waits for the end of the run (at most the runner's time-out).
  ToolRun wait();

 private:
  TempDir scratch_;
  std::future<ToolRun> result_;
  pid_t pid_ = -1;
  bool finished_ = false;
};

// build/kestrune (or another of the product's programs) in working_dir, with HOME set to home
// (and XDG_CONFIG_HOME under it), plus any extra "NAME=value" entries; one minute at most.
class BackgroundKestrune : public BackgroundProcess {
 public:
  BackgroundKestrune(const std::vector<std::string>& args, const std::filesystem::path& working_dir,
                     const std::filesystem::path& home, std::vector<std::string> extra_env = {},
                     const std::string& program = KESTRUNE_BINARY);
};

}  // namespace kestrune::testing
