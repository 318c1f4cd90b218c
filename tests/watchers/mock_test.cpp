#include "watchers/mock.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kestrune {
namespace {

BridgeConfig mock_config(std::vector<AllowlistEntry> allowlist) {
  BridgeConfig config;
  config.source = "mock";
  config.allowlist = std::move(allowlist);
  return config;
}

TEST(MockWatcher, EmitsTwoSamplesForTheFirstEnabledNameOnce) {
  MockWatcher watcher(mock_config({
      {.name = "旧群", .kind = "group", .enabled = false},
      {.name = "工程公司南部群", .kind = "group", .aliases = {"南部工程群"}},
      {.name = "张三", .kind = "contact"},
  }));
  const std::vector<MessageEvent> events = watcher.poll();
  ASSERT_EQ(events.size(), 2u);
  const std::string& id = *events[0].external_id;
  ASSERT_TRUE(id.starts_with("mock-") && id.ends_with("-1")) << id;
  const std::string stamp = id.substr(5, id.size() - 7);
  const LocalDateTime sent_at = local_from_unix(std::stoll(stamp));
  const char* contents[] = {"Please review today's project update.",
                            "The contract draft is waiting for your confirmation."};
  for (int i = 0; i < 2; ++i) {
    const MessageEvent& e = events[i];
    EXPECT_EQ(e.session_name, "工程公司南部群");
    EXPECT_EQ(e.sender_name, "工程公司南部群");
    // Always a contact, even for a group entry; the filter then decides.
    EXPECT_EQ(e.session_kind, "contact");
    EXPECT_EQ(e.source, "mock");
    EXPECT_EQ(e.content, contents[i]);
    EXPECT_EQ(e.sent_at, sent_at);
    EXPECT_EQ(e.external_id, "mock-" + stamp + "-" + std::to_string(i + 1));
    EXPECT_EQ(e.content_type, "text");
  }
  EXPECT_TRUE(watcher.poll().empty());
  EXPECT_TRUE(watcher.poll().empty());
}

TEST(MockWatcher, WaitsForAnEnabledEntry) {
  MockWatcher watcher(mock_config({{.name = "张三", .kind = "contact", .enabled = false}}));
  EXPECT_TRUE(watcher.poll().empty());
  watcher.replace_config(make_snapshot(mock_config({{.name = "李四", .kind = "contact"}})));
  const std::vector<MessageEvent> events = watcher.poll();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].session_name, "李四");
  EXPECT_TRUE(watcher.poll().empty());
}

}  // namespace
}  // namespace kestrune
