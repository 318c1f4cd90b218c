#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "sqlite_db.hpp"

// WeChat's notifications read from macOS's notification-centre database. That file belongs
// to macOS: it is only ever opened read-only.
namespace kestrune {

// A failure of the notification reader; the message is what the user reads.
class NotificationDBError : public PlatformError {
 public:
  using PlatformError::PlatformError;
};

// The notification-centre database of the current user, under the home folder as it is when
// called (so a changed HOME is seen).
std::filesystem::path USERNOTED_DB();

inline constexpr std::array<std::string_view, 2> WECHAT_BUNDLE_IDS = {"com.tencent.xinwechat",
                                                                      "com.tencent.xinWeChat"};

// How a group notification's body names its sender. std::regex cannot count UTF-8
// characters or know Unicode white space, so _split_sender_and_content matches this by hand
// over code points, with the same backtracking outcome.
inline constexpr std::string_view SENDER_PREFIX_RE = R"(^\s*([^:：]{1,80})[:：]\s*(.+?)\s*$)";

// One of WeChat's notifications, decoded.
struct NotificationMessage {
  std::int64_t rec_id = 0;
  std::string title;
  std::string body;
  std::optional<std::string> delivered_at;  // local "YYYY-MM-DD HH:MM:SS"
  std::string identifier;
  std::string kind;  // "group" or "contact"
  std::string sender_name;
  std::string content;

  bool operator==(const NotificationMessage&) const = default;
};

struct SenderAndContent {
  std::string sender_name;
  std::string content;

  bool operator==(const SenderAndContent&) const = default;
};

// An open read-only connection to the notification database; closed with the object.
class NotificationDBConnection {
 public:
  // Throws NotificationDBError with the engine's reason when the file cannot be opened.
  explicit NotificationDBConnection(const std::filesystem::path& path);
  ~NotificationDBConnection();
  NotificationDBConnection(NotificationDBConnection&& other) noexcept;
  NotificationDBConnection& operator=(NotificationDBConnection&&) = delete;
  NotificationDBConnection(const NotificationDBConnection&) = delete;
  NotificationDBConnection& operator=(const NotificationDBConnection&) = delete;

  sqlite3* handle() const { return db_.handle(); }
  const SqliteConnection& connection() const { return db_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  SqliteConnection db_;
  std::filesystem::path path_;
};

// Reads WeChat's records and remembers, in a small JSON state file, the highest record
// number already handed out, so that each poll returns only what arrived since the last.
class NotificationDBWatcher {
 public:
  static constexpr std::int64_t INITIAL_BACKFILL_COUNT = 50;

  // state_path: "~" expanded, made absolute against the working folder; its parent folders
  // are created. db_path defaults to USERNOTED_DB() as it is now.
  explicit NotificationDBWatcher(std::string_view state_path,
                                 std::optional<std::filesystem::path> db_path = std::nullopt);

  // The newest WeChat messages, newest first; records without title and body are dropped,
  // so fewer than limit may come back. Reads and writes no state.
  std::vector<NotificationMessage> latest_messages(std::int64_t limit = 20) const;
  // Told of a record whose payload does not decode, with the error poll_new_messages would
  // otherwise raise for it (naming the record number and the reason).
  using UnreadableRecordHandler =
      std::function<void(std::int64_t rec_id, const NotificationDBError& error)>;

  // WeChat messages newer than the saved record number, oldest first. The saved number
  // advances past every record read, message or not. A payload that does not decode raises
  // NotificationDBError before the number moves, unless on_unreadable is given: it is then
  // told, and the record is passed over like one without a message.
  std::vector<NotificationMessage> poll_new_messages(
      const UnreadableRecordHandler& on_unreadable = {}) const;

  // WeChat's app_id in the database.
  std::int64_t _resolve_wechat_app_id() const;
  static std::int64_t _resolve_wechat_app_id(const NotificationDBConnection& db);
  // The greatest rec_id of that app, 0 when it has none.
  static std::int64_t _latest_rec_id(const NotificationDBConnection& db, std::int64_t app_id);
  NotificationDBConnection _connect() const;
  void _save_last_rec_id(std::int64_t rec_id) const;

  // Decodes one record's payload (binary or XML property list); nothing when the record has
  // neither title nor body. Throws NotificationDBError when the payload does not parse.
  static std::optional<NotificationMessage> _parse_row(std::int64_t rec_id,
                                                       std::string_view payload,
                                                       std::optional<std::string> delivered_at);
  // A group body "sender: text" (ASCII or full-width colon, the first one, within the first
  // 80 characters, text on one line) is split; anything else is the title and the whole body.
  static SenderAndContent _split_sender_and_content(std::string_view kind, std::string_view title,
                                                    std::string_view body);

  const std::filesystem::path& db_path() const { return db_path_; }
  const std::filesystem::path& state_path() const { return state_path_; }

 private:
  std::optional<std::int64_t> load_last_rec_id() const;

  std::filesystem::path db_path_;
  std::filesystem::path state_path_;
};

// One line of the `notifications` listing, control characters escaped.
std::string format_notification_line(const NotificationMessage& message);

}  // namespace kestrune
