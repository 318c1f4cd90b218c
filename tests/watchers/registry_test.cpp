#include "watchers/registry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "support/test_support.hpp"
#include "watchers/accessibility.hpp"
#include "watchers/mock.hpp"
#include "watchers/notification.hpp"
#include "watchers/notification_db.hpp"
#include "watchers/ocr.hpp"

namespace kestrune {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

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

TEST(Registry, BuildsTheNotificationDatabaseWatcherOnMacOS) {
  testing::TempDir home;
  testing::ScopedEnv home_env("HOME", home.path().string());
  BridgeConfig config = with_source("notification-db");
  config.db_path = (home / "runtime/bridge.db").string();
  EXPECT_NE(dynamic_cast<NotificationDBEventWatcher*>(build_watcher(config, "macos").get()),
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
  };
  for (const Case& c : cases) {
    EXPECT_THAT([&] { build_watcher(with_source(c.source), c.platform); },
                ThrowsMessage<WatcherSourceError>(StrEq(c.message)))
        << c.source << " on " << c.platform;
  }
}

TEST(Registry, NotificationPlaceholderSaysWhatToDoNext) {
  NotificationWatcher watcher(with_source("notification"));
  EXPECT_THAT([&] { watcher.poll(); },
              ThrowsMessage<NotImplementedError>(
                  StrEq("Notification watcher is not implemented yet. Next step: probe whether "
                        "your macOS WeChat notifications expose sender names and preview text to "
                        "a local script.")));
}

}  // namespace
}  // namespace kestrune
