#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/raw_sqlite.hpp"

// A macOS notification-centre database as small real fixtures: the tables and payloads the
// notification reader relies on, under a temporary HOME.
namespace kestrune::testing {

inline constexpr std::int64_t kWeChatAppId = 7;
inline constexpr std::int64_t kMailAppId = 3;
inline constexpr const char* kNotificationDbRelativePath =
    "Library/Group Containers/group.com.apple.usernoted/db2/db";

enum class PlistForm { binary, xml };

// The fields of a payload's "req" dictionary; absent ones are left out.
struct NotificationReq {
  std::optional<std::string> titl;
  std::optional<std::string> body;
  std::optional<std::string> iden;
};

// A payload as macOS stores it: {"req": {"titl": ..., "body": ..., "iden": ...}, ...}.
std::string make_notification_payload(const NotificationReq& req, PlistForm form);

// A notification-centre database under home, laid out the way macOS lays it out.
class NotificationDB {
 public:
  explicit NotificationDB(const std::filesystem::path& home,
                          std::vector<std::pair<std::int64_t, std::string>> apps = {
                              {kMailAppId, "com.apple.mail"},
                              {kWeChatAppId, "com.tencent.xinWeChat"}});

  // delivered: seconds since 2001-01-01 UTC, or null.
  void add(std::int64_t rec_id, std::string_view payload, std::optional<double> delivered = 700e6,
           std::int64_t app_id = kWeChatAppId);
  // A contact message "Chat N" / "text N", payload forms alternating so both are read.
  void add_message(std::int64_t rec_id, std::int64_t app_id = kWeChatAppId);
  void exec(const std::string& sql);

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  RawDb db_;
};

}  // namespace kestrune::testing
