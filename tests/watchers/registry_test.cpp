#include "watchers/registry.hpp"

#include <gtest/gtest.h>

#include <string>

#include "watchers/accessibility.hpp"
#include "watchers/mock.hpp"
#include "watchers/notification.hpp"
#include "watchers/ocr.hpp"

namespace kestrune {
namespace {

BridgeConfig with_source(std::string source) {
  BridgeConfig config;
  config.source = std::move(source);
  return config;
}

TEST(Registry, BuildsTheSourcesThatRunEverywhere) {
  for (const char* platform : {"macos", "linux", "windows"}) {
    EXPECT_NE(dynamic_cast<MockWatcher*>(build_watcher(with_source("mock"), platform).get()),
              nullptr);
    EXPECT_NE(dynamic_cast<NotificationWatcher*>(
                  build_watcher(with_source("notification"), platform).get()),
              nullptr);
  }
}

TEST(Registry, BuildsTheSidebarReaders) {
  for (const char* platform : {"macos", "linux", "windows"})
    EXPECT_NE(dynamic_cast<OCRWatcher*>(build_watcher(with_source("ocr"), platform).get()),
              nullptr);
  EXPECT_NE(dynamic_cast<AccessibilityWatcher*>(
                build_watcher(with_source("accessibility"), "macos").get()),
            nullptr);
}

TEST(Registry, RefusesWithExactMessages) {
  struct Case {
    const char* source;
    const char* platform;
    const char* message;
  };
  const Case cases[] = {
      {"accessibility", "windows", "Accessibility watcher is currently supported on macOS only."},
      {"accessibility", "linux", "Accessibility watcher is currently supported on macOS only."},
      {"notification-db", "linux", "notification-db watcher is currently supported on macOS only."},
      {"Mock", "macos", "Unsupported watcher source: Mock"},
      {" mock", "linux", "Unsupported watcher source:  mock"},
      {"", "linux", "Unsupported watcher source: "},
      // A source whose watcher is not part of this build yet still passes the platform check
      // first, so the user learns the real reason on the wrong platform.
      {"notification-db", "macos", "notification-db watcher is not available in this build yet."},
  };
  for (const Case& c : cases) {
    try {
      build_watcher(with_source(c.source), c.platform);
      ADD_FAILURE() << c.source << " on " << c.platform << " was built";
    } catch (const WatcherSourceError& error) {
      EXPECT_STREQ(error.what(), c.message) << c.source << " on " << c.platform;
    }
  }
}

TEST(Registry, NotificationPlaceholderSaysWhatToDoNext) {
  NotificationWatcher watcher(with_source("notification"));
  try {
    watcher.poll();
    ADD_FAILURE() << "poll returned";
  } catch (const NotImplementedError& error) {
    EXPECT_STREQ(error.what(),
                 "Notification watcher is not implemented yet. Next step: probe whether your "
                 "macOS WeChat notifications expose sender names and preview text to a local "
                 "script.");
  }
}

}  // namespace
}  // namespace kestrune
