#include "tool_runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "gcc_workarounds.hpp"
#include "text.hpp"

extern char** environ;

namespace fs = std::filesystem;

namespace kestrune {
namespace {

// Pipes are created close-on-exec and only then spawned. Two threads doing this at once could
// otherwise hand one child the other's pipe ends, and that child would then hold them open and
// hide the end of the other tool's output.
std::mutex g_spawn_mutex;

class Pipe {
 public:
  Pipe() = default;
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;

  // Returns false, with errno set, when the system has no pipe to give.
  bool open() {
    if (::pipe(fds_.data()) != 0) {
      fds_ = {-1, -1};
      return false;
    }
    for (int fd : fds_) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return true;
  }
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

bool is_executable_file(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         ::access(path.c_str(), X_OK) == 0;
}

// The PATH search of execvp, done here so that it sees the child's environment.
// Returns the program unchanged when it has a slash, nothing when no folder holds it.
std::optional<std::string> resolve_program(const std::string& program,
                                           const std::vector<std::string>& env) {
  if (program.find('/') != std::string::npos) return program;
  std::string search = "/usr/bin:/bin";
  for (const std::string& entry : env)
    if (entry.starts_with("PATH=")) search = entry.substr(5);
  std::size_t start = 0;
  while (start <= search.size()) {
    std::size_t end = search.find(':', start);
    if (end == std::string::npos) end = search.size();
    std::string folder = search.substr(start, end - start);
    KESTRUNE_GCC_BUG_105329_BEGIN
    if (folder.empty()) folder = ".";
    const std::string candidate = folder + "/" + program;
    KESTRUNE_GCC_BUG_105329_END
    if (is_executable_file(candidate)) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

using Clock = std::chrono::steady_clock;

enum class PumpEnd { closed, deadline, overflow };

// Reads both pipes until they close, feeding stdin as the child takes it. Stops early when the
// deadline passes or a stream would grow past limit (what fits is kept).
PumpEnd pump(Pipe& in, Pipe& out, Pipe& err, std::string_view input, ToolRun& run,
             std::optional<Clock::time_point> deadline, std::size_t limit) {
  std::size_t written = 0;
  if (input.empty())
    in.close_write();
  else
    // A blocking write of a large input would wait for a child that is itself waiting for
    // us to drain its output.
    set_nonblocking(in.write_end());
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
      if (left.count() <= 0) return PumpEnd::deadline;
      wait_ms = static_cast<int>(left.count());
    }
    const int ready = ::poll(fds.data(), count, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) return PumpEnd::deadline;
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      if (fd == in.write_end()) {
        const ssize_t n = ::write(fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<std::size_t>(n);
        // A child that stops reading its input (EPIPE) simply gets no more of it.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
          in.close_write();
        continue;
      }
      const ssize_t n = ::read(fd, buffer.data(), buffer.size());
      if (n > 0) {
        std::string& text = fd == out.read_end() ? run.stdout_text : run.stderr_text;
        const auto got = static_cast<std::size_t>(n);
        if (got > limit - text.size()) {
          text.append(buffer.data(), limit - text.size());
          return PumpEnd::overflow;
        }
        text.append(buffer.data(), got);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        (fd == out.read_end() ? out : err).close_read();
      }
    }
  }
  return PumpEnd::closed;
}

// Waits for the child; returns false when the deadline passed first.
bool wait_child(pid_t pid, int& status, std::optional<Clock::time_point> deadline) {
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, deadline ? WNOHANG : 0);
    if (done == pid) return true;
    if (done < 0 && errno != EINTR) {
      // Only when someone else reaped the child (SIGCHLD ignored); its status is lost.
      status = -1;
      return true;
    }
    if (done == 0) {
      if (Clock::now() >= *deadline) return false;
      ::usleep(5'000);
    }
  }
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

ToolRun run_tool(const std::vector<std::string>& argv, const ToolOptions& options) {
  // A child that closes its stdin early must not end this process; the write fails instead.
  static std::once_flag ignore_sigpipe;
  std::call_once(ignore_sigpipe, [] { ::signal(SIGPIPE, SIG_IGN); });
  ToolRun run;
  if (argv.empty() || argv[0].empty()) {
    run.start_error = "no program given";
    return run;
  }
  if (options.on_start) options.on_start(argv);

  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment(options.extra_env);
  const std::optional<std::string> program = resolve_program(argv[0], env);
  if (!program) {
    run.start_error = argv[0] + ": " + std::strerror(ENOENT);
    return run;
  }
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env);

  SpawnSetup setup;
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

  Pipe in, out, err;
  pid_t pid = -1;
  {
    std::lock_guard lock(g_spawn_mutex);
    if (!in.open() || !out.open() || !err.open()) {
      run.start_error = std::string("cannot create pipes: ") + std::strerror(errno);
      return run;
    }
    posix_spawn_file_actions_adddup2(&setup.actions, in.read_end(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, out.write_end(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err.write_end(), STDERR_FILENO);
    if (options.working_dir)
      posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_dir->c_str());
    const int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes,
                                 c_args.data(), c_env.data());
    if (rc != 0) {
      run.start_error = argv[0] + ": " + std::strerror(rc);
      return run;
    }
  }
  in.close_read();
  out.close_write();
  err.close_write();

  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;
  int status = 0;
  const PumpEnd pumped =
      pump(in, out, err, options.stdin_text.value_or(""), run, deadline, options.output_limit);
  // The pipes may close before the child ends, so the deadline also holds for the wait.
  const bool finished = pumped == PumpEnd::closed && wait_child(pid, status, deadline);
  if (!finished) {
    // A tool that floods its output would otherwise fill memory (or, unread, block for ever).
    ::kill(-pid, SIGKILL);
    reap(pid);
    run.outcome = pumped == PumpEnd::overflow ? ToolRun::Outcome::output_overflow
                                              : ToolRun::Outcome::timed_out;
  } else if (WIFEXITED(status)) {
    run.outcome = ToolRun::Outcome::exited;
    run.exit_code = WEXITSTATUS(status);
  } else {
    run.outcome = ToolRun::Outcome::signaled;
    run.exit_code = WIFSIGNALED(status) ? WTERMSIG(status) : -1;
  }
  return run;
}

std::string start_detached(const std::vector<std::string>& argv) {
  if (argv.empty() || argv[0].empty()) return "no program given";
  std::vector<std::string> args = argv;
  std::vector<std::string> env = merged_environment({});
  const std::optional<std::string> program = resolve_program(argv[0], env);
  if (!program) return argv[0] + ": " + std::strerror(ENOENT);
  std::vector<char*> c_args = c_strings(args);
  std::vector<char*> c_env = c_strings(env);

  SpawnSetup setup;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_SETSID
  flags |= POSIX_SPAWN_SETSID;  // a Ctrl+C at the terminal must not reach the opened program
#else
  flags |= POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setpgroup(&setup.attributes, 0);
#endif
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  sigset_t no_mask;
  sigemptyset(&no_mask);
  posix_spawnattr_setsigmask(&setup.attributes, &no_mask);
  posix_spawnattr_setflags(&setup.attributes, flags);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO})
    posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null",
                                     fd == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  pid_t pid = -1;
  {
    std::lock_guard lock(g_spawn_mutex);
    const int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes,
                                 c_args.data(), c_env.data());
    if (rc != 0) return argv[0] + ": " + std::strerror(rc);
  }
  // Nobody waits for the program, so a thread of its own collects its exit status; without
  // it every opened folder would leave a zombie behind for the life of the server.
  std::thread([pid] { reap(pid); }).detach();
  return "";
}

std::string tool_failure_message(const ToolRun& run, std::string_view fallback) {
  switch (run.outcome) {
    case ToolRun::Outcome::not_started:
      return "cannot start " + run.start_error;
    case ToolRun::Outcome::timed_out:
      return "timed out";
    case ToolRun::Outcome::output_overflow:
      return "stopped for writing too much output";
    case ToolRun::Outcome::exited:
    case ToolRun::Outcome::signaled:
      break;
  }
  for (const std::string* output : {&run.stderr_text, &run.stdout_text}) {
    std::string trimmed = text::trim(*output);
    if (!trimmed.empty()) return trimmed;
  }
  return std::string(fallback);
}

namespace {

struct FixedToolEntry {
  FixedTool tool;
  const char* base_name;
  const char* usual;  // a bare name is looked up on PATH when the tool runs
};

constexpr FixedToolEntry kFixedTools[] = {
    {FixedTool::swift, "swift", "swift"},
    {FixedTool::osascript, "osascript", "/usr/bin/osascript"},
    {FixedTool::screencapture, "screencapture", "/usr/sbin/screencapture"},
    {FixedTool::open, "open", "/usr/bin/open"},
    {FixedTool::xdg_open, "xdg-open", "/usr/bin/xdg-open"},
};

std::optional<fs::path> own_executable() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return std::nullopt;
  buffer.resize(std::strlen(buffer.c_str()));
  std::error_code ec;
  fs::path path = fs::canonical(buffer, ec);
  if (ec) return std::nullopt;
  return path;
#else
  std::error_code ec;
  fs::path path = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return path;
#endif
}

}  // namespace

std::string fixed_tool_program(FixedTool tool) {
  const FixedToolEntry* entry = &kFixedTools[0];
  for (const FixedToolEntry& candidate : kFixedTools)
    if (candidate.tool == tool) entry = &candidate;
  if (const char* dir = std::getenv("KESTRUNE_TOOL_DIR"); dir != nullptr && *dir != '\0') {
    const fs::path stand_in = fs::path(dir) / entry->base_name;
    std::error_code ec;
    if (fs::exists(stand_in, ec)) return fs::absolute(stand_in, ec).string();
  }
  return entry->usual;
}

fs::path product_resource_path(std::string_view relative) {
  std::vector<fs::path> folders;
  if (const std::optional<fs::path> exe = own_executable()) {
    const fs::path dir = exe->parent_path();
    folders.push_back(dir);
    folders.push_back(dir.parent_path() / "share" / "kestrune");
    folders.push_back(dir.parent_path() / "Resources");  // inside a macOS app bundle
  }
#ifdef KESTRUNE_SOURCE_DIR
  folders.push_back(fs::path(KESTRUNE_SOURCE_DIR));
#endif
  if (folders.empty()) folders.push_back(fs::current_path());
  for (const fs::path& folder : folders) {
    std::error_code ec;
    const fs::path candidate = folder / relative;
    if (fs::exists(candidate, ec)) return fs::absolute(candidate, ec).lexically_normal();
  }
  std::error_code ec;
  return fs::absolute(folders.back() / relative, ec).lexically_normal();
}

fs::path helper_script_path(std::string_view name) {
  return product_resource_path("bin/" + std::string(name));
}

}  // namespace kestrune
