#include "notification_db.hpp"

#include <plist/plist.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "files.hpp"
#include "json_io.hpp"
#include "plist_bounds.hpp"
#include "text.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

// Seconds from the Unix epoch to 2001-01-01 00:00:00 UTC, where macOS counts from.
constexpr std::int64_t kAppleEpochOffset = 978307200;
constexpr std::size_t kSenderMaxChars = 80;
constexpr const char* kStateKey = "last_rec_id";

// The engine converts the delivery time, so the local zone's rules (daylight saving in the
// past included) are the C library's, and the fraction of a second is cut off, not rounded.
std::string select_records(std::string_view where) {
  return "SELECT rec_id, data, datetime(delivered_date + " + std::to_string(kAppleEpochOffset) +
         ", 'unixepoch', 'localtime') FROM record " + std::string(where);
}

// Runs body, reporting an engine failure on db in the reader's own words.
template <typename Body>
auto reading(const NotificationDBConnection& db, Body body) -> decltype(body()) {
  try {
    return body();
  } catch (const SqliteError& error) {
    throw NotificationDBError("Cannot read notification DB " + db.path().string() + ": " +
                              error.reason());
  }
}

SqliteConnection open_read_only(const fs::path& path) {
  try {
    // Plain read-only, not "immutable": macOS keeps writing this file (in WAL mode), and an
    // immutable open would skip the write-ahead log and the locks, reading stale or torn
    // pages. macOS may be checkpointing or recovering the log at the moment we read.
    return SqliteConnection(path, SQLITE_OPEN_READONLY, std::chrono::milliseconds(5000));
  } catch (const SqliteError& error) {
    throw NotificationDBError("Cannot open notification DB " + path.string() + ": " +
                              error.reason());
  }
}

class PlistNode {
 public:
  PlistNode() = default;
  ~PlistNode() {
    if (node_) plist_free(node_);
  }
  PlistNode(const PlistNode&) = delete;
  PlistNode& operator=(const PlistNode&) = delete;
  plist_t* out() { return &node_; }
  plist_t get() const { return node_; }

 private:
  plist_t node_ = nullptr;
};

// libplist 2.3 gave plist_from_memory a format argument and an error code; 2.2 (Debian 12)
// reports failure only by leaving the node empty. Both are met in the field (Homebrew ships
// the newer one), so the call is chosen by the signature the header declares.
template <typename FromMemory>
std::optional<std::string> parse_plist_with(FromMemory from_memory, std::string_view data,
                                            plist_t* out) {
  if (data.empty()) return "empty payload";
  if (data.size() > std::numeric_limits<std::uint32_t>::max()) return "payload too large";
  const auto size = static_cast<std::uint32_t>(data.size());
  if constexpr (std::is_invocable_v<FromMemory, const char*, std::uint32_t, plist_t*,
                                    std::nullptr_t>) {
    const int rc = static_cast<int>(from_memory(data.data(), size, out, nullptr));
    if (rc == 0 && *out) return std::nullopt;
    switch (rc) {
      case -2:
        return "not a binary or XML property list";
      case -3:
        return "malformed property list";
      case -4:
        return "out of memory";
      default:
        return "property list parser error " + std::to_string(rc);
    }
  } else {
    from_memory(data.data(), size, out);
    if (*out) return std::nullopt;
    if (data.starts_with("bplist00")) return "malformed binary property list";
    return "not a binary or XML property list";
  }
}

std::string real_text(double value) {
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

// A payload value as text; a missing value or an empty one becomes "".
std::string plist_text(plist_t node) {
  if (!node) return {};
  switch (plist_get_node_type(node)) {
    case PLIST_STRING: {
      std::uint64_t length = 0;
      const char* value = plist_get_string_ptr(node, &length);
      return value ? std::string(value, length) : std::string();
    }
    case PLIST_BOOLEAN: {
      std::uint8_t value = 0;
      plist_get_bool_val(node, &value);
      return value ? "true" : "false";
    }
    case PLIST_UINT: {
      // Binary property lists keep negative integers in two's complement.
      std::uint64_t value = 0;
      plist_get_uint_val(node, &value);
      return std::to_string(static_cast<std::int64_t>(value));
    }
    case PLIST_REAL: {
      double value = 0;
      plist_get_real_val(node, &value);
      return real_text(value);
    }
    case PLIST_DATA: {
      std::uint64_t length = 0;
      const char* value = plist_get_data_ptr(node, &length);
      return value ? std::string(value, length) : std::string();
    }
    default:
      // Arrays, dictionaries, dates and identifiers never stand in the three keys read;
      // turning them into some made-up text would only put noise into a chat line.
      return {};
  }
}

// The code point that starts at s[i] and its length in bytes. A malformed sequence comes
// back as one byte that is no code point, so it is never white space (as text::trim has it).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const text::DecodedChar decoded = text::decode_at(s, i);
  return {decoded.code_point, decoded.length};
}

// Nearly every character at the edges of a field is ASCII; ICU is asked about the rest.
bool is_blank(char32_t c) {
  if (c < 0x80) return c == U' ' || (c >= U'\t' && c <= U'\r');
  return text::is_space(c);
}

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// text::trim without the copy, and looking only at the ends: every decoded record's fields
// pass through here, and most of them need no trimming at all.
std::string_view trim_view(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const auto [c, length] = decode_at(s, begin);
    if (!is_blank(c)) break;
    begin += length;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && is_continuation(s[start]) && end - start < 4) --start;
    const auto [c, length] = decode_at(s, start);
    if (start + length != end || !is_blank(c)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::size_t code_points(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += decode_at(s, i).second) ++count;
  return count;
}

// A payload value as text, trimmed; a missing value or an empty one becomes "".
std::string payload_field(plist_t req, const char* key) {
  plist_t node = plist_dict_get_item(req, key);
  if (node && plist_get_node_type(node) == PLIST_STRING) {
    std::uint64_t length = 0;
    const char* value = plist_get_string_ptr(node, &length);
    if (!value) return {};
    return std::string(trim_view(std::string_view(value, length)));
  }
  const std::string converted = plist_text(node);
  return std::string(trim_view(converted));
}

constexpr std::string_view kFullWidthColon = "\uFF1A";

// The outcome SENDER_PREFIX_RE gives under a backtracking matcher, worked out directly on
// the UTF-8 bytes (neither colon can occur inside another character's encoding).
std::optional<SenderAndContent> match_sender_prefix(std::string_view body) {
  const std::size_t ascii = body.find(':');
  const std::size_t wide = body.find(kFullWidthColon);
  const std::size_t colon = std::min(ascii, wide);
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::size_t colon_length = colon == ascii ? 1 : kFullWidthColon.size();

  // The leading \s* swallows blanks, giving back one only when the sender part would
  // otherwise be empty; blanks it swallows do not count towards the 80.
  const std::string_view prefix = body.substr(0, colon);
  std::size_t lead_bytes = 0;
  while (lead_bytes < prefix.size()) {
    const auto [c, length] = decode_at(prefix, lead_bytes);
    if (!is_blank(c)) break;
    lead_bytes += length;
  }
  const std::size_t total = code_points(prefix);
  const std::size_t lead = std::min(code_points(prefix.substr(0, lead_bytes)), total - 1);
  if (total - lead > kSenderMaxChars) return std::nullopt;

  // After the colon: blanks, one run with no line feed, blanks.
  const std::string_view rest = body.substr(colon + colon_length);
  const std::string_view content = trim_view(rest);
  if (content.empty()) {
    // Only blanks: the run can still be one blank other than a line feed.
    if (rest.find_first_not_of('\n') == std::string_view::npos) return std::nullopt;
  } else if (content.find('\n') != std::string_view::npos) {
    return std::nullopt;
  }
  return SenderAndContent{std::string(trim_view(prefix)), std::string(content)};
}

}  // namespace

fs::path USERNOTED_DB() {
  return home_dir() / "Library" / "Group Containers" / "group.com.apple.usernoted" / "db2" / "db";
}

NotificationDBConnection::NotificationDBConnection(const fs::path& path)
    : db_(open_read_only(path)), path_(path) {}

NotificationDBConnection::~NotificationDBConnection() = default;

NotificationDBConnection::NotificationDBConnection(NotificationDBConnection&& other) noexcept =
    default;

NotificationDBWatcher::NotificationDBWatcher(std::string_view state_path,
                                             std::optional<fs::path> db_path)
    : db_path_(db_path ? std::move(*db_path) : USERNOTED_DB()),
      state_path_(fs::absolute(expand_user(state_path))) {
  fs::create_directories(state_path_.parent_path());
}

NotificationDBConnection NotificationDBWatcher::_connect() const {
  // Only a plain "no such file" is "not found". When macOS withholds the group container
  // the check itself fails, and the engine's own reason from the open says more.
  std::error_code ec;
  if (!fs::exists(db_path_, ec) && !ec)
    throw NotificationDBError("Notification DB not found: " + db_path_.string());
  return NotificationDBConnection(db_path_);
}

std::int64_t NotificationDBWatcher::_resolve_wechat_app_id() const {
  return _resolve_wechat_app_id(_connect());
}

std::int64_t NotificationDBWatcher::_resolve_wechat_app_id(const NotificationDBConnection& db) {
  return reading(db, [&]() -> std::int64_t {
    SqliteStatement rows(db.connection(), "SELECT app_id, identifier FROM app");
    while (rows.step()) {
      if (rows.is_null(1)) continue;
      const std::string identifier = text::trim(rows.text(1));
      const std::string lowered = text::to_lower(identifier);
      for (std::string_view known : WECHAT_BUNDLE_IDS)
        if (identifier == known || lowered == known) return rows.int64(0);
    }
    throw NotificationDBError("WeChat bundle id not found in usernoted database.");
  });
}

std::int64_t NotificationDBWatcher::_latest_rec_id(const NotificationDBConnection& db,
                                                   std::int64_t app_id) {
  return reading(db, [&]() -> std::int64_t {
    SqliteStatement query(db.connection(), "SELECT MAX(rec_id) FROM record WHERE app_id = ?");
    query.bind(1, app_id);
    if (!query.step() || query.is_null(0)) return 0;
    return query.int64(0);
  });
}

void NotificationDBWatcher::_save_last_rec_id(std::int64_t rec_id) const {
  Json state = Json::object();
  state[kStateKey] = rec_id;
  write_file_atomically(state_path_, to_pretty_json(state));
}

std::optional<std::int64_t> NotificationDBWatcher::load_last_rec_id() const {
  std::string content;
  try {
    content = read_file(state_path_);
  } catch (const FileError&) {
    // Missing or unreadable: the poll starts afresh behind WeChat's newest record.
    return std::nullopt;
  }
  const Json state = Json::parse(content, nullptr, /*allow_exceptions=*/false);
  if (!state.is_object()) return std::nullopt;
  const auto it = state.find(kStateKey);
  if (it == state.end()) return 0;
  return json_whole_number(*it);
}

std::vector<NotificationMessage> NotificationDBWatcher::latest_messages(std::int64_t limit) const {
  const NotificationDBConnection db = _connect();
  const std::int64_t app_id = _resolve_wechat_app_id(db);
  return reading(db, [&] {
    SqliteStatement rows(db.connection(),
                         select_records("WHERE app_id = ? ORDER BY rec_id DESC LIMIT ?"));
    rows.bind(1, app_id);
    rows.bind(2, limit);
    std::vector<NotificationMessage> messages;
    while (rows.step())
      if (auto message = _parse_row(rows.int64(0), rows.blob(1), rows.optional_text(2)))
        messages.push_back(std::move(*message));
    return messages;
  });
}

std::vector<NotificationMessage> NotificationDBWatcher::poll_new_messages(
    const UnreadableRecordHandler& on_unreadable) const {
  const NotificationDBConnection db = _connect();
  const std::int64_t app_id = _resolve_wechat_app_id(db);
  std::optional<std::int64_t> loaded = load_last_rec_id();
  if (!loaded) {
    loaded = std::max<std::int64_t>(0, _latest_rec_id(db, app_id) - INITIAL_BACKFILL_COUNT);
    _save_last_rec_id(*loaded);
  }
  const std::int64_t last = *loaded;

  std::vector<NotificationMessage> messages;
  std::int64_t greatest = last;
  reading(db, [&] {
    SqliteStatement rows(db.connection(),
                         select_records("WHERE app_id = ? AND rec_id > ? ORDER BY rec_id"));
    rows.bind(1, app_id);
    rows.bind(2, last);
    while (rows.step()) {
      const std::int64_t rec_id = rows.int64(0);
      greatest = std::max(greatest, rec_id);
      std::optional<NotificationMessage> message;
      try {
        message = _parse_row(rec_id, rows.blob(1), rows.optional_text(2));
      } catch (const NotificationDBError& error) {
        if (!on_unreadable) throw;
        on_unreadable(rec_id, error);
      }
      if (message) messages.push_back(std::move(*message));
    }
  });
  if (greatest != last) _save_last_rec_id(greatest);
  return messages;
}

std::optional<NotificationMessage> NotificationDBWatcher::_parse_row(
    std::int64_t rec_id, std::string_view payload, std::optional<std::string> delivered_at) {
  const auto fail = [rec_id](const std::string& reason) {
    return NotificationDBError(
        "Failed to parse notification plist for rec_id=" + std::to_string(rec_id) + ": " + reason);
  };
  if (auto reason = plist_bounds_problem(payload)) throw fail(*reason);
  PlistNode root;
  if (auto reason = parse_plist_with(&plist_from_memory, payload, root.out())) throw fail(*reason);
  if (plist_get_node_type(root.get()) != PLIST_DICT) throw fail("top level is not a dictionary");
  plist_t req = plist_dict_get_item(root.get(), "req");
  if (req && plist_get_node_type(req) != PLIST_DICT) throw fail("\"req\" is not a dictionary");

  NotificationMessage message;
  if (req) {
    message.title = payload_field(req, "titl");
    message.body = payload_field(req, "body");
    message.identifier = payload_field(req, "iden");
  }
  if (message.title.empty() && message.body.empty()) return std::nullopt;
  message.rec_id = rec_id;
  message.delivered_at = std::move(delivered_at);
  message.kind = message.identifier.find("@chatroom") != std::string::npos ? "group" : "contact";
  SenderAndContent split = _split_sender_and_content(message.kind, message.title, message.body);
  message.sender_name = std::move(split.sender_name);
  message.content = std::move(split.content);
  return message;
}

SenderAndContent NotificationDBWatcher::_split_sender_and_content(std::string_view kind,
                                                                  std::string_view title,
                                                                  std::string_view body) {
  if (kind == "group")
    if (auto split = match_sender_prefix(body)) return std::move(*split);
  return {std::string(title), std::string(body)};
}

std::string format_notification_line(const NotificationMessage& message) {
  // Notification texts come from chats; control characters in them are shown escaped, so
  // that they cannot rewrite the user's terminal.
  const std::string when =
      message.delivered_at && !message.delivered_at->empty() ? *message.delivered_at : "-";
  return std::to_string(message.rec_id) + "  " + text::printable(when) + "  [" + message.kind +
         "] " + text::printable(message.title) + " | " + text::printable(message.sender_name) +
         ": " + text::printable(message.content);
}

}  // namespace kestrune
