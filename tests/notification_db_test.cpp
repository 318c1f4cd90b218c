/*
 * Drives NotificationDBWatcher against a notification database built by the NotificationDB fixture
 * under a temporary HOME. It covers polling with the saved last_rec_id, listing the newest
 * records, splitting group bodies into sender and content, decoding binary and XML plist payloads,
 * and reporting a missing database, a damaged state file or an unparsable payload. Each reader()
 * call builds a new watcher on the same state file, so progress carries over only through that
 * file. The last tests run the notifications command in a child process and check its printed
 * lines and exit codes.
 */
#include "notification_db.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "files.hpp"
#include "support/notification_fixture.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;
using kestrune::NotificationDBError;
using kestrune::NotificationDBWatcher;
using kestrune::NotificationMessage;
using kestrune::ToolRun;
using kestrune::testing::read_text;
using kestrune::testing::run_kestrune;
using kestrune::testing::ScopedEnv;
using kestrune::testing::TempDir;
using kestrune::testing::write_text;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::StrEq;
using ::testing::ThrowsMessage;

namespace {

constexpr std::int64_t kWeChat = kestrune::testing::kWeChatAppId;
constexpr std::int64_t kMail = kestrune::testing::kMailAppId;
constexpr const char* kRelativeDb = kestrune::testing::kNotificationDbRelativePath;

using Form = kestrune::testing::PlistForm;
using kestrune::testing::NotificationDB;

std::string make_payload(const kestrune::testing::NotificationReq& req, Form form) {
  return kestrune::testing::make_notification_payload(req, form);
}

// Reduces messages to their rec_id values, so whole result lists compare in a single expectation.
std::vector<std::int64_t> ids(const std::vector<NotificationMessage>& messages) {
  std::vector<std::int64_t> out;
  for (const auto& m : messages) out.push_back(m.rec_id);
  return out;
}

// Both ends are included: range(11, 60) holds 50 ids.
std::vector<std::int64_t> range(std::int64_t first, std::int64_t last) {
  std::vector<std::int64_t> out;
  for (std::int64_t i = first; i <= last; ++i) out.push_back(i);
  return out;
}

// Matches the saved file byte for byte, two-space indent and no trailing newline, so a test can
// tell a rewrite from an untouched file.
std::string state_text(std::int64_t rec_id) {
  return "{\n  \"last_rec_id\": " + std::to_string(rec_id) + "\n}";
}

// A temporary HOME with the reader's state file inside it.
class NotificationDBTest : public ::testing::Test {
 protected:
  // ScopedEnv points HOME at this folder for the fixture's lifetime, so "~" paths and the default
  // database path resolve inside it.
  TempDir home;
  ScopedEnv home_env{"HOME", home.path().string()};
  fs::path state = home / "runtime/notification_state.json";

  // A fresh watcher per call, so nothing cached in memory can hide a state file that was not
  // written.
  NotificationDBWatcher reader() const { return NotificationDBWatcher(state.string()); }
};

// With no state file, the watcher returns only the 50 newest records of the chat app. Record 61
// belongs to the other app, so the saved value is 60, not 61.
TEST_F(NotificationDBTest, FirstPollBackfillsFiftyNewestThenOnlyNewOnesInAscendingOrder) {
  NotificationDB db(home.path());
  for (int i = 1; i <= 60; ++i) db.add_message(i);
  db.add_message(61, kMail);

  EXPECT_EQ(ids(reader().poll_new_messages()), range(11, 60));
  EXPECT_EQ(read_text(state), state_text(60));

  // Inserted out of order, with another app's record between them.
  db.add_message(65);
  db.add_message(64, kMail);
  db.add_message(62);
  const auto later = reader().poll_new_messages();
  EXPECT_EQ(ids(later), (std::vector<std::int64_t>{62, 65}));
  EXPECT_EQ(later[0].title, "Chat 62");
  EXPECT_EQ(later[1].content, "text 65");
  EXPECT_EQ(read_text(state), state_text(65));

  // Nothing new: the file is not rewritten (a hand-written form survives).
  write_text(state, R"({"last_rec_id": 65})");
  EXPECT_TRUE(reader().poll_new_messages().empty());
  EXPECT_EQ(read_text(state), R"({"last_rec_id": 65})");
}

// The first poll finds no chat-app rows and saves 0. Because 0 means "after nothing", the next
// poll returns every record and no 50-record backfill applies.
TEST_F(NotificationDBTest, NoWeChatRecordsYetSavesZeroThenDeliversFromTheFirst) {
  NotificationDB db(home.path());
  db.add_message(1, kMail);
  EXPECT_TRUE(reader().poll_new_messages().empty());
  EXPECT_EQ(read_text(state), state_text(0));

  db.add_message(2);
  db.add_message(3);
  EXPECT_EQ(ids(reader().poll_new_messages()), (std::vector<std::int64_t>{2, 3}));
  EXPECT_EQ(read_text(state), state_text(3));
}

TEST_F(NotificationDBTest, RecordsWithoutTitleAndBodyYieldNothingButAdvanceTheState) {
  NotificationDB db(home.path());
  // Saving 0 first makes the poll read from the start instead of taking the first-poll path.
  reader()._save_last_rec_id(0);
  // A title and body that trim to empty, a payload with neither field, and a dictionary without
  // "req" each yield no message. The poll still moves the state past all three, to 3.
  db.add(1, make_payload({"", "  ", "x"}, Form::binary));
  db.add(2, make_payload({std::nullopt, std::nullopt, "wxid_1"}, Form::xml));
  {
    // Built with libplist directly, since the payload helper always writes a "req" entry.
    plist_t root = plist_new_dict();  // no "req" at all
    char* bytes = nullptr;
    std::uint32_t length = 0;
    plist_to_bin(root, &bytes, &length);
    db.add(3, std::string(bytes, length));
    plist_to_bin_free(bytes);
    plist_free(root);
  }
  EXPECT_TRUE(reader().poll_new_messages().empty());
  EXPECT_EQ(read_text(state), state_text(3));
}

TEST_F(NotificationDBTest, DamagedOrKeylessStateFile) {
  struct Case {
    std::string content;
    std::vector<std::int64_t> expected;
  };
  // Every case ends with 60 saved, the newest record.
  const Case cases[] = {
      {R"({"other": 1})", range(1, 60)},  // no key counts as 0: everything
      {"not json", range(11, 60)},        // restart 50 behind the newest
      {"", range(11, 60)},
      {"[55]", range(11, 60)},
      {R"({"last_rec_id": null})", range(11, 60)},
      {R"({"last_rec_id": "abc"})", range(11, 60)},
      {R"({"last_rec_id": "55"})", range(56, 60)},
      {R"({"last_rec_id": 57.9})", range(58, 60)},
      {R"({"last_rec_id": 18446744073709551615})", range(11, 60)},  // beyond any rec_id
      {state_text(60), {}},
  };
  NotificationDB db(home.path());
  for (int i = 1; i <= 60; ++i) db.add_message(i);
  // Each case overwrites the state before polling, so one case cannot carry progress into the
  // next.
  for (const auto& c : cases) {
    write_text(state, c.content);
    EXPECT_EQ(ids(reader().poll_new_messages()), c.expected) << c.content;
    EXPECT_EQ(read_text(state), state_text(60)) << c.content;
  }

  // A missing file is the same as a damaged one.
  fs::remove(state);
  EXPECT_EQ(ids(reader().poll_new_messages()), range(11, 60));
}

// The app's bundle identifier is found after trimming, including the ideographic space and
// no-break space, and after lower-casing. A longer identifier, an inner space or an empty string
// does not match.
TEST_F(NotificationDBTest, WeChatFoundByTrimmedOrLowerCasedIdentifier) {
  struct Case {
    const char* identifier;
    bool found;
  };
  const Case cases[] = {
      {"com.tencent.xinWeChat", true},
      {"com.tencent.xinwechat", true},
      {"COM.TENCENT.XINWECHAT", true},
      {"  com.tencent.XinWeChat\t", true},
      {"\u3000com.tencent.xinwechat\u00A0", true},
      {"com.tencent.xinwechat.helper", false},
      {"com.tencent.xin wechat", false},
      {"", false},
  };
  for (const auto& c : cases) {
    TempDir other_home;
    // Each case gets its own database whose app table holds the other app and the identifier under
    // test.
    NotificationDB db(other_home.path(), {{kMail, "com.apple.mail"}, {kWeChat, c.identifier}});
    db.add_message(1);
    NotificationDBWatcher watcher(state.string(), db.path());
    if (c.found) {
      EXPECT_EQ(watcher._resolve_wechat_app_id(), kWeChat) << c.identifier;
      EXPECT_EQ(ids(watcher.latest_messages()), std::vector<std::int64_t>{1}) << c.identifier;
    } else {
      // Without a matching identifier, latest_messages throws instead of returning an empty list.
      EXPECT_THAT([&] { watcher.latest_messages(); },
                  ThrowsMessage<NotificationDBError>(
                      StrEq("WeChat bundle id not found in usernoted database.")))
          << c.identifier;
    }
  }

  // Several matching rows: the first in the table's order wins.
  TempDir other_home;
  NotificationDB db(other_home.path(),
                    {{4, "COM.TENCENT.XINWECHAT"}, {9, "com.tencent.xinWeChat"}});
  // Both identifiers match after folding; the row with id 4 comes first in the table and is
  // chosen.
  EXPECT_EQ(NotificationDBWatcher(state.string(), db.path())._resolve_wechat_app_id(), 4);
}

// The body of a group splits at the first ASCII or full-width colon when the part before it, with
// leading blanks skipped, is non-empty and at most 80 characters. Characters are counted, not
// bytes: 80 Han characters are 240 bytes and still split, while 81 do not. Content left with a
// line break after trimming is not split, but a break right after the colon is trimmed away. When
// no split happens, the sender is the title passed in.
TEST(SplitSenderAndContent, GroupBodiesSplitAtTheFirstColonWithinEightyCharacters) {
  struct Case {
    const char* kind;
    std::string body;
    const char* sender;
    std::string content;
  };
  const std::string name80(80, 'a');
  const std::string han80 = [] {
    std::string s;
    for (int i = 0; i < 80; ++i) s += "张";
    return s;
  }();
  const Case cases[] = {
      {"group", "Alice: see you at 3", "Alice", "see you at 3"},
      {"group", "张三：明天开会", "张三", "明天开会"},
      {"group", "  张三 ：  明天开会  ", "张三", "明天开会"},
      {"group", "Bob: time: 10:30", "Bob", "time: 10:30"},
      {"group", "李四：时间：下午", "李四", "时间：下午"},
      {"group", name80 + ": hi", name80.c_str(), "hi"},
      {"group", han80 + "：hi", han80.c_str(), "hi"},
      // Leading blanks are not part of the 80.
      {"group", "\u3000 " + name80 + ": hi", name80.c_str(), "hi"},
      {"group", "Alice:\nhello", "Alice", "hello"},
      {"group", "\u3000张三\u3000：明天开会\u3000\u00A0", "张三", "明天开会"},
      {"group",
       "\xff"
       "A: hi \xfe",
       "\xff"
       "A",
       "hi \xfe"},  // stray bytes kept as they are
      // No match: the group's name is the sender and the body stays whole.
      {"group", name80 + "a: hi", "Team", name80 + "a: hi"},
      {"group", han80 + "张：hi", "Team", han80 + "张：hi"},
      {"group", "Alice: line one\nline two", "Team", "Alice: line one\nline two"},
      {"group", "Alice:", "Team", "Alice:"},
      {"group", ": hi", "Team", ": hi"},
      {"group", "no colon at all", "Team", "no colon at all"},
      // A contact's body is never split.
      {"contact", "Alice: see you", "Team", "Alice: see you"},
      {"contact", "时间：下午", "Team", "时间：下午"},
  };
  for (const auto& c : cases) {
    // "Team" stands as the chat's title, so a sender of "Team" in the table marks a body that was
    // not split.
    const auto split = NotificationDBWatcher::_split_sender_and_content(c.kind, "Team", c.body);
    EXPECT_EQ(split.sender_name, c.sender) << c.body;
    EXPECT_EQ(split.content, c.content) << c.body;
  }
}

// The same three records are written once as binary and once as XML, at rec_ids 1..3 and 11..13,
// so both decoders must give equal results.
TEST_F(NotificationDBTest, RecordsDecodeFromBinaryAndXmlIntoTrimmedFieldsAndKinds) {
  NotificationDB db(home.path());
  for (Form form : {Form::binary, Form::xml}) {
    const std::int64_t base = form == Form::binary ? 0 : 10;
    // A delivery time of 0 seconds prints as 2001-01-01 08:00:00 in UTC+8, so stored times count
    // seconds from 2001-01-01 UTC.
    db.add(base + 1, make_payload({"\u3000项目群 ", "张三：今天上线\n", " 123@chatroom "}, form),
           0.0);
    db.add(base + 2, make_payload({"李四", "在吗: 回个话", "wxid_abc"}, form), 1.75);
    db.add(base + 3, make_payload({"王五", std::nullopt, std::nullopt}, form), std::nullopt);
  }
  std::vector<NotificationMessage> messages;
  {
    // tzset makes the C time functions reread TZ. The second tzset at 612 runs after ScopedEnv
    // restores TZ, so later tests see the usual zone.
    ScopedEnv tz("TZ", "CST-8");  // UTC+8 without daylight saving
    tzset();
    messages = reader().latest_messages(50);
  }
  tzset();

  // Listing goes newest first by rec_id, across both payload forms.
  ASSERT_EQ(ids(messages), (std::vector<std::int64_t>{13, 12, 11, 3, 2, 1}));
  for (std::size_t offset : {0u, 3u}) {
    const NotificationMessage& nobody = messages[offset];
    EXPECT_EQ(nobody.title, "王五");
    EXPECT_EQ(nobody.body, "");
    EXPECT_EQ(nobody.delivered_at, std::nullopt);
    // With no identifier, the kind in this case is "contact". An identifier ending in "@chatroom"
    // gives "group" here.
    EXPECT_EQ(nobody.kind, "contact");
    // A missing time prints as "-". With no body, the sender falls back to the title and the
    // content is empty.
    EXPECT_EQ(kestrune::format_notification_line(nobody),
              std::to_string(nobody.rec_id) + "  -  [contact] 王五 | 王五: ");

    const NotificationMessage& contact = messages[offset + 1];
    EXPECT_EQ(contact.delivered_at, "2001-01-01 08:00:01");  // fraction cut, not rounded
    EXPECT_EQ(contact.kind, "contact");
    EXPECT_EQ(contact.sender_name, "李四");
    EXPECT_EQ(contact.content, "在吗: 回个话");

    const NotificationMessage& group = messages[offset + 2];
    EXPECT_EQ(group.title, "项目群");
    EXPECT_EQ(group.body, "张三：今天上线");
    EXPECT_EQ(group.identifier, "123@chatroom");
    EXPECT_EQ(group.kind, "group");
    EXPECT_EQ(group.delivered_at, "2001-01-01 08:00:00");
    // The printed line joins sender and content with an ASCII colon, even though the body used a
    // full-width one.
    EXPECT_EQ(
        kestrune::format_notification_line(group),
        std::to_string(group.rec_id) + "  2001-01-01 08:00:00  [group] 项目群 | 张三: 今天上线");
  }
  EXPECT_FALSE(fs::exists(state)) << "listing must not touch the state";
}

// The limit counts database rows, not kept messages. Rows 11..30 are 20 rows, and 12, 20 and 29
// are empty, which leaves 17 messages from 30 down to 11.
TEST_F(NotificationDBTest, LatestMessagesDropsEmptyRecordsWithinTheLimit) {
  NotificationDB db(home.path());
  for (int i = 1; i <= 30; ++i) {
    if (i == 12 || i == 20 || i == 29)
      db.add(i, make_payload({"", "", "x"}, Form::xml));
    else
      db.add_message(i);
  }
  const auto messages = reader().latest_messages(20);
  EXPECT_EQ(messages.size(), 17u);
  EXPECT_EQ(messages.front().rec_id, 30);
  EXPECT_EQ(messages.back().rec_id, 11);
  EXPECT_TRUE(reader().latest_messages(0).empty());
}

// A poll throws on the first bad payload and saves nothing, not even record 1 before it. Retrying
// gives the same error, so a bad record stops progress until the caller asks to skip it.
TEST_F(NotificationDBTest, UnparsablePayloadStopsThePollBeforeTheStateAdvances) {
  struct Case {
    std::string payload;
    const char* reason;
  };
  // An empty array written as XML gives a well-formed plist whose top level is not a dictionary.
  plist_t array = plist_new_array();
  char* bytes = nullptr;
  std::uint32_t length = 0;
  plist_to_xml(array, &bytes, &length);
  const std::string array_xml(bytes, length);
  plist_to_xml_free(bytes);
  plist_free(array);
  std::string deep_xml;
  for (int i = 0; i < 1000; ++i) deep_xml += "<array>";
  const Case cases[] = {
      {"garbage", "not a binary or XML property list"},
      {"", "empty payload"},
      {make_payload({"A", "b", "c"}, Form::binary).substr(0, 30), "malformed binary property list"},
      {array_xml, "top level is not a dictionary"},
      // Payloads that would make the parser exhaust memory or the stack.
      {"<plist>" + deep_xml, "property list nested deeper than 64 levels"},
      {"bplist00" + std::string(2 << 20, '\0'), "payload larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    TempDir other_home;
    NotificationDB db(other_home.path());
    db.add_message(1);
    db.add(2, c.payload);
    db.add_message(3);
    NotificationDBWatcher watcher(state.string(), db.path());
    watcher._save_last_rec_id(0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      EXPECT_THAT([&] { watcher.poll_new_messages(); },
                  ThrowsMessage<NotificationDBError>(StrEq(
                      std::string("Failed to parse notification plist for rec_id=2: ") + c.reason)))
          << c.reason;
      EXPECT_EQ(read_text(state), state_text(0)) << c.reason;
    }
  }
}

// With a callback, each bad record is reported with its rec_id and message and then passed over.
// The state moves to 3, so the second poll neither returns nor reports record 2 again.
TEST_F(NotificationDBTest, UnparsablePayloadIsPassedOverWhenTheCallerAsks) {
  NotificationDB db(home.path());
  db.add_message(1);
  db.add(2, "garbage");
  db.add_message(3);
  reader()._save_last_rec_id(0);
  std::vector<std::pair<std::int64_t, std::string>> told;
  const auto tell = [&](std::int64_t rec_id, const NotificationDBError& error) {
    told.emplace_back(rec_id, error.what());
  };
  EXPECT_EQ(ids(reader().poll_new_messages(tell)), (std::vector<std::int64_t>{1, 3}));
  EXPECT_EQ(told, (std::vector<std::pair<std::int64_t, std::string>>{
                      {2,
                       "Failed to parse notification plist for rec_id=2: not a binary or XML "
                       "property list"}}));
  EXPECT_EQ(read_text(state), state_text(3));
  EXPECT_TRUE(reader().poll_new_messages(tell).empty());
  EXPECT_EQ(told.size(), 1u);
}

// The error names the full database path under HOME, and the failed poll creates no state file.
TEST_F(NotificationDBTest, DatabaseThatIsMissingOrUnreadableIsReported) {
  const std::string expected_path = (home.path() / kRelativeDb).string();
  EXPECT_THAT(
      [&] { reader().poll_new_messages(); },
      ThrowsMessage<NotificationDBError>(StrEq("Notification DB not found: " + expected_path)));
  EXPECT_FALSE(fs::exists(state));

  fs::create_directories(fs::path(expected_path).parent_path());
  // 4096 bytes of 'x' fill the database path, so opening it fails with the SQLite error text,
  // which the message carries along with the path.
  write_text(expected_path, std::string(4096, 'x'));
  EXPECT_THAT([&] { reader().latest_messages(); },
              ThrowsMessage<NotificationDBError>(
                  AllOf(HasSubstr("file is not a database"), HasSubstr(expected_path))));
}

// With autocheckpoint off and the fixture's connection still open, records exist only in the
// "-wal" file. Both reads must see them, and neither file may change by a byte.
TEST_F(NotificationDBTest, DatabaseIsNeverWrittenAndItsWriteAheadLogIsRead) {
  NotificationDB db(home.path());
  db.exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;");
  for (int i = 1; i <= 5; ++i) db.add_message(i);
  // Still open, so records 1..5 live only in the log, as while macOS is running.
  ASSERT_TRUE(fs::exists(db.path().string() + "-wal"));
  const std::string before = kestrune::read_file(db.path());
  const std::string wal_before = kestrune::read_file(db.path().string() + "-wal");

  EXPECT_EQ(ids(reader().poll_new_messages()), range(1, 5));
  EXPECT_EQ(ids(reader().latest_messages()), (std::vector<std::int64_t>{5, 4, 3, 2, 1}));

  EXPECT_EQ(kestrune::read_file(db.path()), before);
  EXPECT_EQ(kestrune::read_file(db.path().string() + "-wal"), wal_before);
}

// "~" expands against the fixture's HOME, and building the watcher creates the state file's
// missing folders.
TEST_F(NotificationDBTest, StatePathExpandsHomeAndCreatesItsFolder) {
  NotificationDBWatcher watcher("~/deep/er/notification_state.json");
  EXPECT_EQ(watcher.state_path(), home.path() / "deep/er/notification_state.json");
  EXPECT_TRUE(fs::is_directory(home.path() / "deep/er"));
  EXPECT_EQ(watcher.db_path(), home.path() / kRelativeDb);
}

// The command as a user runs it: a starter configuration in a working folder, HOME apart.
TEST(NotificationsCommand, ListsNewestFirstReportsErrorsAndNeverTouchesTheState) {
  // The command runs in its own process, with the working folder and HOME in separate temporary
  // folders.
  TempDir home;
  TempDir work;
  ASSERT_TRUE(run_kestrune({"init", "--dir", "."}, work.path(), home.path()).ok());
  const auto notifications = [&](std::vector<std::string> args) {
    args.insert(args.begin(), "notifications");
    return run_kestrune(args, work.path(), home.path(), {"TZ=CST-8"});
  };

  // A missing database exits with 1 and prints the error on stdout.
  const ToolRun missing = notifications({});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.stdout_text,
            "Notification DB not found: " + (home.path() / kRelativeDb).string() + "\n");

  NotificationDB db(home.path());
  db.add_message(1, kMail);
  const ToolRun none = notifications({});
  EXPECT_EQ(none.exit_code, 0) << none.stderr_text;
  EXPECT_EQ(none.stdout_text, "No WeChat notifications found.\n");

  // 3600 seconds after the reference time, printed with TZ=CST-8, reads 2001-01-01 09:00:00.
  db.add(2, make_payload({"项目群", "张三：今天 18:00 上线", "42@chatroom"}, Form::binary), 3600);
  db.add(3, make_payload({"李四", "在吗: 回个话", "wxid_1"}, Form::xml), std::nullopt);
  db.add(4, make_payload({"", "", ""}, Form::xml));
  // A limit of 3 covers rows 4, 3 and 2, and empty row 4 is dropped, so two lines print. A limit
  // of 1 covers only row 4 and prints the "none found" line.
  const ToolRun listed = notifications({"--limit", "3"});
  EXPECT_EQ(listed.exit_code, 0) << listed.stderr_text;
  EXPECT_EQ(listed.stdout_text,
            "3  -  [contact] 李四 | 李四: 在吗: 回个话\n"
            "2  2001-01-01 09:00:00  [group] 项目群 | 张三: 今天 18:00 上线\n");
  EXPECT_EQ(notifications({"--limit", "1"}).stdout_text, "No WeChat notifications found.\n");
  // The runtime folder appears in the working folder, but listing never writes a state file there.
  EXPECT_TRUE(fs::is_directory(work.path() / "runtime"));
  EXPECT_FALSE(fs::exists(work.path() / "runtime/notification_state.json"));

  // Dropping the table makes the query fail; the SQLite message reaches stdout with exit code 1.
  db.exec("DROP TABLE record;");
  const ToolRun broken = notifications({});
  EXPECT_EQ(broken.exit_code, 1);
  EXPECT_NE(broken.stdout_text.find("no such table: record"), std::string::npos)
      << broken.stdout_text;
}

TEST(NotificationLine, ControlCharactersInTextsAreShownEscaped) {
  NotificationMessage message{.rec_id = 9,
                              .title = "项目群\x1b]0;owned\x07",
                              .delivered_at = "2026-01-02 03:04:05",
                              .kind = "group",
                              .sender_name = "张三\r",
                              .content = "看\x1b[2J这里\n下一行\xC2\x9B"};
  EXPECT_EQ(kestrune::format_notification_line(message),
            "9  2026-01-02 03:04:05  [group] 项目群\\x1b]0;owned\\x07 | 张三\\r: "
            "看\\x1b[2J这里\\n下一行\\u009b");
}

}  // namespace
