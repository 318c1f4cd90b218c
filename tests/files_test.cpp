#include "files.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using testing::TempDir;
using testing::write_text;

TEST(Files, AtomicWriteReplacesWithOwnerOnlyFileAndLeavesNoTemporary) {
  TempDir dir;
  const fs::path target = dir / "sub/state.json";
  write_file_atomically(target, "one");
  write_file_atomically(target, "two");
  EXPECT_EQ(read_file(target), "two");
  struct stat info {};
  ASSERT_EQ(::stat(target.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()),
            1);
}

TEST(Files, FailedRenameKeepsTheTargetAndRemovesTheTemporary) {
  TempDir dir;
  const fs::path target = dir / "state.json";
  write_text(target / "inside", "kept");  // a folder in the way: the rename must fail
  EXPECT_THROW(write_file_atomically(target, "lost"), FileError);
  EXPECT_EQ(read_file(target / "inside"), "kept");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(Files, StaleTemporariesOfTheTargetAreRemovedAtTheNextWrite) {
  // A writer killed before its rename leaves its temporary file; a live writer's fresh one,
  // other targets' ones and names that only look alike are left alone.
  TempDir dir;
  const fs::path target = dir / "bridge.config.json";
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
  struct Case {
    const char* name;
    bool old;
    bool removed;
  };
  const Case kCases[] = {
      {".bridge.config.json.a1B2c3.tmp", true, true},
      {".bridge.config.json.zzzzzz.tmp", false, false},
      {".other.json.a1B2c3.tmp", true, false},
      {".bridge.config.json.a1B2c3.tmp.keep", true, false},
      {".bridge.config.json.toolong.tmp", true, false},
      {"bridge.config.json.a1B2c3.tmp", true, false},
  };
  for (const Case& c : kCases) {
    write_text(dir / c.name, std::string(1000, 'x'));
    if (c.old) fs::last_write_time(dir / c.name, old);
  }
  write_file_atomically(target, "{}\n");
  EXPECT_EQ(read_file(target), "{}\n");
  for (const Case& c : kCases) EXPECT_EQ(fs::exists(dir / c.name), !c.removed) << c.name;
}

TEST(Files, HomeExpansionAndCanonicalPaths) {
  TempDir dir;
  testing::ScopedEnv home("HOME", dir.path().string());
  EXPECT_EQ(expand_user("~/x.db"), dir / "x.db");
  EXPECT_EQ(expand_user("~"), dir.path());
  EXPECT_EQ(expand_user("a/~/b"), fs::path("a/~/b"));
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");
  EXPECT_EQ(canonical_path(dir / "link/../real/./x.db"), dir / "real/x.db");
  EXPECT_EQ(canonical_path(dir / "link/missing/x.db"), dir / "real/missing/x.db");
}

TEST(Files, ReadingAMissingFileSaysWhy) {
  TempDir dir;
  EXPECT_THAT([&] { read_file(dir / "missing.json"); },
              ::testing::ThrowsMessage<FileError>(::testing::HasSubstr("No such file")));
  EXPECT_THAT([&] { read_file(dir.path()); },
              ::testing::ThrowsMessage<FileError>(::testing::HasSubstr("Is a directory")));
}

}  // namespace
}  // namespace kestrune
