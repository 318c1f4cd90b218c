/*
 * Runs a program on a thread of its own through run_tool, behind a generated shell script that
 * writes its own pid into scratch_ and then execs the program, so that pid stays the program's.
 * pid() polls for that file once and caches the number, and send() and the destructor signal
 * through it. After wait() takes the run's result, the destructor leaves the process alone.
 * BackgroundKestrune only puts the program in front of the arguments.
 */
#include "support/background_process.hpp"

#include <signal.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrune::testing {
namespace {

std::vector<std::string> with_program(const std::string& program,
                                      const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv, ToolOptions options) {
  const fs::path wrapper = scratch_ / "record_pid.sh";
  // The rename makes the pid file appear whole.
  write_text(wrapper,
             "#!/bin/sh\n"
             "echo $$ > \"$KESTRUNE_TEST_PID_FILE.tmp\"\n"
             "mv \"$KESTRUNE_TEST_PID_FILE.tmp\" \"$KESTRUNE_TEST_PID_FILE\"\n"
             "exec \"$@\"\n");
  std::vector<std::string> wrapped{"/bin/sh", wrapper.string()};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  // The wrapper reads the pid file's location from this variable, and pid() looks in the same
  // place.
  options.extra_env.push_back("KESTRUNE_TEST_PID_FILE=" + (scratch_ / "pid").string());
  // The lambda holds its own copies of the command and options, because the constructor's locals
  // are gone while the thread runs.
  result_ =
      std::async(std::launch::async, [wrapped, options] { return run_tool(wrapped, options); });
}

BackgroundProcess::~BackgroundProcess() {
  if (finished_) return;
  try {
    // Waits at most five seconds rather than pid()'s default twenty, so a process that never
    // recorded a pid stalls the destructor only briefly.
    if (running()) ::kill(pid(std::chrono::seconds(5)), SIGKILL);
  } catch (const std::exception&) {
    // Without a pid the runner's own time-out ends the process; the future's destructor
    // waits for that.
  }
}

pid_t BackgroundProcess::pid(std::chrono::milliseconds timeout) {
  if (pid_ > 0) return pid_;
  const fs::path pid_file = scratch_ / "pid";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(pid_file)) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("the background process did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // stol skips leading whitespace and stops at the newline that the wrapper's echo adds.
  pid_ = static_cast<pid_t>(std::stol(read_text(pid_file)));
  return pid_;
}

void BackgroundProcess::send(int signal_number) {
  if (::kill(pid(), signal_number) != 0) throw std::runtime_error("cannot signal the process");
}

bool BackgroundProcess::running() const {
  return result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

ToolRun BackgroundProcess::wait() {
  // Set before get(), so the destructor skips the kill even if get() throws.
  finished_ = true;
  return result_.get();
}

BackgroundKestrune::BackgroundKestrune(const std::vector<std::string>& args,
                                       const fs::path& working_dir, const fs::path& home,
                                       std::vector<std::string> extra_env,
                                       const std::string& program)
    : BackgroundProcess(with_program(program, args),
                        kestrune_options(working_dir, home, extra_env)) {}

}  // namespace kestrune::testing
