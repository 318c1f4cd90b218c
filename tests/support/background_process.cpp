#include "support/background_process.hpp"

#include <signal.h>

#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrune::testing {

BackgroundKestrune::BackgroundKestrune(const std::vector<std::string>& args,
                                       const fs::path& working_dir, const fs::path& home,
                                       std::vector<std::string> extra_env) {
  const fs::path wrapper = scratch_ / "record_pid.sh";
  // The rename makes the pid file appear whole.
  write_text(wrapper,
             "#!/bin/sh\n"
             "echo $$ > \"$KESTRUNE_TEST_PID_FILE.tmp\"\n"
             "mv \"$KESTRUNE_TEST_PID_FILE.tmp\" \"$KESTRUNE_TEST_PID_FILE\"\n"
             "exec \"$@\"\n");
  std::vector<std::string> argv{"/bin/sh", wrapper.string(), KESTRUNE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolOptions options;
  options.working_dir = working_dir;
  options.timeout = std::chrono::seconds(60);
  options.extra_env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string(),
                       "KESTRUNE_TEST_PID_FILE=" + (scratch_ / "pid").string()};
  options.extra_env.insert(options.extra_env.end(), extra_env.begin(), extra_env.end());
  result_ = std::async(std::launch::async, [argv, options] { return run_tool(argv, options); });
}

BackgroundKestrune::~BackgroundKestrune() {
  if (finished_) return;
  try {
    if (result_.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
      ::kill(pid(std::chrono::seconds(5)), SIGKILL);
  } catch (const std::exception&) {
    // Without a pid the runner's own time-out ends the process; the future's destructor
    // waits for that.
  }
}

pid_t BackgroundKestrune::pid(std::chrono::milliseconds timeout) {
  if (pid_ > 0) return pid_;
  const fs::path pid_file = scratch_ / "pid";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!fs::exists(pid_file)) {
    if (std::chrono::steady_clock::now() >= deadline)
      throw std::runtime_error("the background process did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = static_cast<pid_t>(std::stol(read_text(pid_file)));
  return pid_;
}

void BackgroundKestrune::send(int signal_number) {
  if (::kill(pid(), signal_number) != 0) throw std::runtime_error("cannot signal the process");
}

ToolRun BackgroundKestrune::wait() {
  finished_ = true;
  return result_.get();
}

}  // namespace kestrune::testing
