#include "tool_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

extern char** environ;

namespace kestrune {
namespace {

class Pipe {
 public:
  Pipe() {
    if (::pipe(fds_.data()) != 0) fds_ = {-1, -1};
    for (int fd : fds_)
      if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  bool valid() const { return fds_[0] >= 0 && fds_[1] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() { close_fd(fds_[0]); }
  void close_write() { close_fd(fds_[1]); }

 private:
  static void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::array<int, 2> fds_{-1, -1};
};

class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

std::vector<std::string> merged_environment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> entries;
  std::vector<std::string> order;
  auto add = [&](const std::string& entry) {
    const std::string name = entry.substr(0, entry.find('='));
    if (!entries.contains(name)) order.push_back(name);
    entries[name] = entry;
  };
  for (char** e = environ; *e != nullptr; ++e) add(*e);
  for (const std::string& entry : extra) add(entry);
  std::vector<std::string> result;
  result.reserve(order.size());
  for (const std::string& name : order) result.push_back(entries[name]);
  return result;
}

std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

using Clock = std::chrono::steady_clock;

// Reads both pipes until they close, feeding stdin as the child takes it.
// Returns false when the deadline passed first.
bool pump(Pipe& in, Pipe& out, Pipe& err, std::string_view input, ToolRun& run,
          std::optional<Clock::time_point> deadline) {
  std::size_t written = 0;
  if (input.empty()) in.close_write();
  std::array<char, 65536> buffer{};
  while (out.read_end() >= 0 || err.read_end() >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t count = 0;
    auto watch = [&](int fd, short events) {
      if (fd >= 0) fds[count++] = pollfd{fd, events, 0};
    };
    watch(out.read_end(), POLLIN);
    watch(err.read_end(), POLLIN);
    watch(in.write_end(), POLLOUT);
    int wait_ms = -1;
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return false;
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return false;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == in.write_end()) {
        const ssize_t n = ::write(fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        if (n < 0 || written == input.size()) in.close_write();
        continue;
      }
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        (fd == out.read_end() ? run.stdout_text : run.stderr_text).append(buffer.data(), n);
      } else if (n == 0 || errno != EINTR) {
        (fd == out.read_end() ? out : err).close_read();
      }
    }
  }
  return true;
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& argv, const ToolOptions& options) {
  // A child that closes its stdin early must not end this process; the write fails instead.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  ToolRun run;
  if (argv.empty()) {
    run.start_error = "no program given";
    return run;
  }
  Pipe in, out, err;
  if (!in.valid() || !out.valid() || !err.valid()) {
    run.start_error = std::string("cannot create pipes: ") + std::strerror(errno);
    return run;
  }
  SpawnSetup setup;
  posix_spawn_file_actions_adddup2(&setup.actions, in.read_end(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, out.write_end(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&setup.actions, err.write_end(), STDERR_FILENO);
  if (options.working_dir)
    posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());
  // A group of its own, so a time-out also reaches whatever the tool started.
  posix_spawnattr_setpgroup(&setup.attributes, 0);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&setup.attributes, &no_mask);
  posix_spawnattr_setflags(&setup.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment(options.extra_env);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argv[0].c_str(), &setup.actions, &setup.attributes,
                                c_args.data(), c_env.data());
  if (rc != 0) {
    run.start_error = std::strerror(rc);
    return run;
  }
  in.close_read();
  out.close_write();
  err.close_write();

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  bool finished = pump(in, out, err, options.stdin_text.value_or(""), run, deadline);
  int status = 0;
  // The pipes may close before the child ends; the deadline still holds for the wait.
  while (finished && deadline) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (Clock::now() >= *deadline)
      finished = false;
    else
      ::usleep(10'000);
  }
  if (!finished) ::kill(-pid, SIGKILL);
  if (!finished || !deadline) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (!finished) {
    run.outcome = ToolRun::Outcome::timed_out;
  } else if (WIFEXITED(status)) {
    run.outcome = ToolRun::Outcome::exited;
    run.exit_code = WEXITSTATUS(status);
  } else {
    run.outcome = ToolRun::Outcome::signaled;
    run.exit_code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  return run;
}

}  // namespace kestrune
