#include "support/test_support.hpp"

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace kestrune::testing {

TempDir::TempDir() {
  std::string pattern = (fs::temp_directory_path() / "kestrune-test-XXXXXX").string();
  // mkdtemp fills in the XXXXXX in place, which is why the string's writable buffer is passed.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  // The canonical form resolves symlinks in the temporary path, so it compares equal to paths that
  // child processes report.
  path_ = fs::canonical(pattern);
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are added first so remove_all can enter folders a test made read-only; error
  // codes keep the destructor from throwing.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  // The previous value is remembered, or left empty when unset, so the destructor restores exactly
  // the earlier state.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

// The old folder is captured in the initializer, before the switch.
ScopedWorkingDir::ScopedWorkingDir(const fs::path& folder) : previous_(fs::current_path()) {
  fs::current_path(folder);
}

ScopedWorkingDir::~ScopedWorkingDir() {
  std::error_code ec;
  // If the previous folder is gone, the error is swallowed rather than thrown from a destructor.
  fs::current_path(previous_, ec);
}

StandInTools::StandInTools() { set("KESTRUNE_TOOL_DIR", KESTRUNE_TEST_TOOLS); }

void StandInTools::set(const std::string& name, const std::string& value) {
  // The setting is recorded for child processes and also applied to this process at once.
  settings_.emplace_back(name, value);
  scoped_.push_back(std::make_unique<ScopedEnv>(name, value));
}

std::vector<std::string> StandInTools::environment() const {
  std::vector<std::string> entries;
  for (const auto& [name, value] : settings_) entries.push_back(name + "=" + value);
  return entries;
}

void write_text(const fs::path& path, const std::string& content) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

ToolRun run_kestrune(const std::vector<std::string>& args, const fs::path& working_dir,
                     const fs::path& home, std::vector<std::string> extra_env) {
  std::vector<std::string> argv{KESTRUNE_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolOptions options;
  options.working_dir = working_dir;
  options.timeout = std::chrono::seconds(60);
  // HOME and XDG_CONFIG_HOME come first, and the caller's entries are appended after them.
  options.extra_env = {"HOME=" + home.string(), "XDG_CONFIG_HOME=" + (home / ".config").string()};
  options.extra_env.insert(options.extra_env.end(), extra_env.begin(), extra_env.end());
  return run_tool(argv, options);
}

std::vector<std::string> folder_listing(const fs::path& folder) {
  std::vector<std::string> names;
  // Folders are listed as well as files.
  for (const auto& item : fs::recursive_directory_iterator(folder))
    names.push_back(item.path().lexically_relative(folder).string());
  // Sorting makes the listing independent of the file system's iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace kestrune::testing
