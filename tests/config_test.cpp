/*
 * Checks loading, converting, resolving and saving of the JSON config. config_from_document turns
 * a parsed document into a BridgeConfig: it coerces numbers, flags and text loosely, resolves
 * paths against a base folder and names the failing key in each ConfigError. load_config adds
 * reading the file and prefixes errors with its path. Path helpers pick a per-platform desktop
 * location and redirect install-folder paths there. Save, init, upgrade and ensure write with
 * owner-only permissions and keep unknown sections and key order.
 */
#include "config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "files.hpp"
#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using ::testing::AllOf;
using testing::folder_listing;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::read_text;
using testing::ScopedEnv;
using ::testing::StartsWith;
using ::testing::StrEq;
using testing::TempDir;
using ::testing::ThrowsMessage;
using testing::write_text;

// Converts JSON text with a fixed base folder, so relative defaults come out under /base.
BridgeConfig convert(const std::string& document, const fs::path& base = "/base") {
  return config_from_document(Json::parse(document), base);
}

// Returns the inode number, used to tell a rewritten file from one left alone; a stat failure
// becomes a test failure, not an exception.
ino_t inode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_ino;
}

// Integers pass, and fractions are cut toward zero (7.9 gives 7, -2.5 gives -2). Text is trimmed,
// including the ideographic space and a newline, and may carry one leading sign. The largest int64
// fits. Text with a fraction, mixed signs or trailing letters is rejected, as are empty text,
// booleans, null, containers, 1e30 and values past int64.
TEST(ConfigConversion, WholeNumbersAcceptIntegersCutFractionsAndNumericText) {
  struct Case {
    const char* value;
    std::int64_t expected;
  };
  const Case kCases[] = {
      {"7", 7},
      {"7.9", 7},
      {"-2.5", -2},
      {"\" 12 \"", 12},
      {"\"+3\"", 3},
      {"\"-4\"", -4},
      {"\"\\u3000 8\\n\"", 8},
      {"0", 0},
      {"9223372036854775807", 9223372036854775807},
  };
  for (const auto& c : kCases) {
    // The value is spliced in raw, so quoted cases arrive as JSON strings and bare ones as numbers
    // or literals.
    const std::string document = std::string(R"({"watch": {"poll_seconds": )") + c.value + "}}";
    EXPECT_EQ(convert(document).poll_seconds, c.expected) << c.value;
  }

  // A different key is used here to show the message names whichever dotted key failed.
  const char* kRejected[] = {
      R"("abc")", R"("1.5")", R"("")", R"("+-1")", R"("12abc")",          "true",
      "null",     "[1]",      "{}",    "1e30",     "18446744073709551615"};
  for (const char* value : kRejected) {
    const std::string document =
        std::string(R"({"reconcile": {"outgoing_seconds": )") + value + "}}";
    EXPECT_THAT(
        [&] { convert(document); },
        ThrowsMessage<ConfigError>(HasSubstr("reconcile.outgoing_seconds is not a whole number")))
        << value;
  }
}

// Any false value (0, null, empty text, false) falls back to 180. Otherwise the whole-number rules
// apply, so " 90 " gives 90 and 45.5 gives 45, and unusable text still throws with the key named.
TEST(ConfigConversion, AudioSearchSecondsTreatsFalseValuesAsTheDefault) {
  struct Case {
    const char* value;
    std::int64_t expected;
  };
  const Case kCases[] = {{"0", 180},     {"null", 180},     {R"("")", 180},
                         {"false", 180}, {R"(" 90 ")", 90}, {"45.5", 45}};
  for (const auto& c : kCases) {
    const std::string document =
        std::string(R"({"voice": {"audio_search_seconds": )") + c.value + "}}";
    EXPECT_EQ(convert(document).voice.audio_search_seconds, c.expected) << c.value;
  }
  EXPECT_THAT([] { convert(R"({"voice": {"audio_search_seconds": "soon"}})"); },
              ThrowsMessage<ConfigError>(HasSubstr("voice.audio_search_seconds")));
}

// Flags use JSON truth. false, null, zero, empty text and empty containers are false. Anything
// else is true, including the text "0", the text "no" and an array holding 0, and both flags read
// alike.
TEST(ConfigConversion, FlagsFollowJsonTruth) {
  struct Case {
    const char* value;
    bool expected;
  };
  const Case kCases[] = {{"false", false}, {"null", false},  {"0", false},      {"0.0", false},
                         {R"("")", false}, {"[]", false},    {"{}", false},     {"true", true},
                         {"2", true},      {R"("0")", true}, {R"("no")", true}, {"[0]", true}};
  for (const auto& c : kCases) {
    const BridgeConfig config =
        convert(std::string(R"({"ai": {"enabled": )") + c.value +
                R"(}, "reconcile": {"outgoing_enabled": )" + c.value + "}}");
    EXPECT_EQ(config.ai_provider.enabled, c.expected) << c.value;
    EXPECT_EQ(config.outgoing_reconcile_enabled, c.expected) << c.value;
  }
}

// Text fields are trimmed and take their default when empty: a blank provider becomes the default
// provider, an empty locale the default locale, and a blank ffprobe_path the plain command name.
// Numbers and booleans in text fields and lists become their text, and null becomes empty.
// Allowlist names are kept untrimmed.
TEST(ConfigConversion, TextIsTrimmedScalarsReadAsTextAndEmptyTakesTheFallback) {
  const BridgeConfig config = convert(R"({
    "watch": {"source": "ocr"},
    "remote_access": {"auth_token": "  secret \t"},
    "ai": {"provider": "  ", "model": 5, "base_url": true, "api_key": null,
           "api_key_env_name": " KEY\u3000"},
    "voice": {"locale": "", "ffmpeg_path": " /opt/ffmpeg ", "ffprobe_path": " "},
    "notification_keywords": ["报价", 3],
    "allowlist": [{"name": " 张三 ", "kind": "contact", "aliases": ["老张", 7]}]
  })");
  EXPECT_EQ(config.source, "ocr");
  EXPECT_EQ(config.remote_access_token, "secret");
  EXPECT_EQ(config.ai_provider.provider, "deepseek");
  EXPECT_EQ(config.ai_provider.model, "5");
  EXPECT_EQ(config.ai_provider.base_url, "true");
  EXPECT_EQ(config.ai_provider.api_key, "");
  EXPECT_EQ(config.ai_provider.api_key_env_name, "KEY");
  EXPECT_EQ(config.voice.locale, "zh-CN");
  EXPECT_EQ(config.voice.ffmpeg_path, "/opt/ffmpeg");
  EXPECT_EQ(config.voice.ffprobe_path, "ffprobe");
  EXPECT_EQ(config.notification_keywords, (std::vector<std::string>{"报价", "3"}));
  ASSERT_EQ(config.allowlist.size(), 1u);
  EXPECT_EQ(config.allowlist[0].name, " 张三 ");  // names are compared through normalisation
  EXPECT_EQ(config.allowlist[0].aliases, (std::vector<std::string>{"老张", "7"}));
}

// An empty object yields every default, with the database and both voice folders placed under
// runtime in the base folder.
TEST(ConfigConversion, EmptyDocumentTakesEveryLoadDefault) {
  const BridgeConfig config = convert("{}", "/base");
  EXPECT_EQ(config.db_path, "/base/runtime/bridge.db");
  EXPECT_EQ(config.source, "mock");
  EXPECT_EQ(config.poll_seconds, 5);
  EXPECT_EQ(config.app_name, "WeChat");
  EXPECT_EQ(config.data_root, "");
  EXPECT_TRUE(config.outgoing_reconcile_enabled);
  EXPECT_EQ(config.outgoing_reconcile_seconds, 6);
  EXPECT_EQ(config.ai_provider, AIProviderConfig{});
  EXPECT_EQ(config.voice.storage_dir, "/base/runtime/voice_messages");
  EXPECT_EQ(config.voice.inbox_dir, "/base/runtime/voice_inbox");
  EXPECT_EQ(config.voice.audio_search_seconds, 180);
  EXPECT_TRUE(config.allowlist.empty());
}

// Shape errors name the section or entry, and allowlist entries are counted from 1. An object in a
// text field is refused, while a number there is turned into text.
TEST(ConfigConversion, MisshapenSectionsAreNamedInTheError) {
  struct Case {
    const char* document;
    const char* problem;
  };
  const Case kCases[] = {
      {R"({"watch": "ocr"})", "watch must be an object"},
      {R"({"allowlist": {"name": "x"}})", "allowlist must be an array"},
      {R"({"allowlist": ["张三"]})", "allowlist entry 1 is not an object"},
      {R"({"allowlist": [{"name": "a", "kind": "group"}, {"kind": "group"}]})",
       "allowlist entry 2 has no name"},
      {R"({"allowlist": [{"name": "a"}]})", "allowlist entry 1 has no kind"},
      {R"({"notification_keywords": "报价"})", "notification_keywords must be an array"},
      {R"({"ai": {"model": {"x": 1}}})", "ai.model must be text"},
  };
  for (const auto& c : kCases)
    EXPECT_THAT([&] { convert(c.document); }, ThrowsMessage<ConfigError>(HasSubstr(c.problem)))
        << c.document;
  // A null section is as good as a missing one.
  EXPECT_EQ(convert(R"({"watch": null, "allowlist": null})").poll_seconds, 5);
}

// A leading ~ expands to HOME. Absolute paths are kept as written, even with "..". Relative paths
// are joined to the base and normalised, following existing symlinks, so link/x.db lands in real.
// Empty stays empty.
TEST(ConfigPaths, ResolveAgainstTheDocumentFolderWithHomeAndLinks) {
  TempDir tmp;
  ScopedEnv home("HOME", (tmp / "home").string());
  const fs::path base = tmp / "conf";
  fs::create_directories(base / "real");
  fs::create_directory_symlink(base / "real", base / "link");

  struct Case {
    const char* value;
    std::string expected;
  };
  const Case kCases[] = {
      {"~/x.db", (tmp / "home" / "x.db").string()},
      {"/data/x.db", "/data/x.db"},
      {"/data/../x.db", "/data/../x.db"},  // absolute paths are the user's business
      {"data/../x.db", (base / "x.db").string()},
      {"./runtime/bridge.db", (base / "runtime" / "bridge.db").string()},
      {"link/x.db", (base / "real" / "x.db").string()},
      {"", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(_resolve_path(base, c.value), c.expected) << c.value;

  // Conversion trims the value first, then applies the same rules; an empty data_root stays empty
  // and is not resolved to the base folder.
  const BridgeConfig config = convert(R"({
    "storage": {"db_path": "link/events.db"},
    "wechat": {"data_root": ""},
    "voice": {"storage_dir": "~/voice", "inbox_dir": " inbox "}
  })",
                                      base);
  EXPECT_EQ(config.db_path, (base / "real" / "events.db").string());
  EXPECT_EQ(config.data_root, "");
  EXPECT_EQ(config.voice.storage_dir, (tmp / "home" / "voice").string());
  EXPECT_EQ(config.voice.inbox_dir, (base / "inbox").string());
}

// Blank text and null count as empty here too.
TEST(ConfigPaths, EmptyStorePathFallsBackToTheUsualFile) {
  // An empty path would give SQLite a throw-away temporary database.
  for (const char* value : {R"("")", R"("  ")", "null"})
    EXPECT_EQ(convert(std::string(R"({"storage": {"db_path": )") + value + "}}").db_path,
              "/base/runtime/bridge.db")
        << value;
}

// trigger_receive follows notify_enabled, which defaults to true. trigger_send is on for any kind
// other than group, a blank kind included, but off for disabled entries. trigger_at_me is off by
// default. An explicit trigger_* value overrides the default by JSON truth, as trigger_send 1 on a
// disabled group shows.
TEST(ConfigTriggers, DefaultsDependOnKindEnabledAndNotify) {
  struct Case {
    const char* element;
    bool receive;
    bool send;
    bool at_me;
  };
  const Case kCases[] = {
      {R"({"name": "g", "kind": "group"})", true, false, false},
      {R"({"name": "c", "kind": "contact"})", true, true, false},
      {R"({"name": "c", "kind": "  "})", true, true, false},
      {R"({"name": "c", "kind": " contact "})", true, true, false},
      {R"({"name": "c", "kind": "contact", "notify_enabled": false})", false, true, false},
      {R"({"name": "c", "kind": "contact", "enabled": false})", true, false, false},
      {R"({"name": "g", "kind": "group", "enabled": false, "trigger_send": 1})", true, true, false},
      {R"({"name": "c", "kind": "contact", "notify_enabled": false, "trigger_receive": "y"})", true,
       true, false},
      {R"({"name": "g", "kind": "group", "trigger_receive": 0, "trigger_send": null,
           "trigger_at_me": "yes"})",
       false, false, true},
  };
  for (const auto& c : kCases) {
    const Json element = Json::parse(c.element);
    // The standalone coercers and full conversion must agree for every element.
    EXPECT_EQ(_coerce_trigger_receive(element), c.receive) << c.element;
    EXPECT_EQ(_coerce_trigger_send(element), c.send) << c.element;
    EXPECT_EQ(_coerce_trigger_at_me(element), c.at_me) << c.element;

    const AllowlistEntry entry =
        convert(std::string(R"({"allowlist": [)") + c.element + "]}").allowlist.at(0);
    EXPECT_EQ(entry.trigger_receive, c.receive) << c.element;
    EXPECT_EQ(entry.trigger_send, c.send) << c.element;
    EXPECT_EQ(entry.trigger_at_me, c.at_me) << c.element;
  }
}

// Takes names and then aliases of enabled entries in list order. A disabled entry drops out with
// its aliases, but notify_enabled false keeps the entry.
TEST(ConfigAllowlist, SessionNamesOfEnabledEntriesInOrder) {
  const BridgeConfig config = convert(R"({"allowlist": [
    {"name": "A", "kind": "group", "aliases": ["A1", "A2"]},
    {"name": "B", "kind": "contact", "enabled": false, "aliases": ["B1"]},
    {"name": "C", "kind": "contact", "notify_enabled": false}
  ]})");
  EXPECT_EQ(allowed_session_names(config), (std::vector<std::string>{"A", "A1", "A2", "C"}));
  EXPECT_FALSE(config.allowlist[2].notify_enabled);
}

// HOME points inside the temp folder and XDG_CONFIG_HOME and APPDATA are unset, so every default
// path stays inside it. desktop is where the Linux default lands under that HOME.
class ConfigFiles : public ::testing::Test {
 protected:
  TempDir tmp;
  ScopedEnv home{"HOME", (tmp / "home").string()};
  ScopedEnv xdg{"XDG_CONFIG_HOME", std::nullopt};
  ScopedEnv appdata{"APPDATA", std::nullopt};
  fs::path desktop = tmp / "home" / ".config" / "Kestrune" / "bridge.config.json";

  // A fixed Linux description for the path helpers that take one, independent of the machine
  // running the test.
  DesktopEnvironment linux_env() const { return {.system = "linux", .home = tmp / "home"}; }
};

// Each failure gives one line that starts with the action and the path and never quotes file
// content, so the partial key in the broken cases does not appear. The listing and file bytes are
// compared before and after, so a failed load writes nothing, and no desktop file appears.
TEST_F(ConfigFiles, LoadFailuresNameTheFileAndWriteNothing) {
  const fs::path folder = tmp / "conf";
  const fs::path path = folder / "bridge.config.json";
  struct Case {
    const char* content;  // nullptr: no document at all
    std::string message;
  };
  const Case kCases[] = {
      {nullptr, "cannot read config " + path.string() + ": No such file or directory"},
      {"{\"watch\": ", "invalid JSON in config " + path.string() + ": parse error at line 1"},
      {"{\"ai\": {\"api_key\": \"sk-live-123",
       "invalid JSON in config " + path.string() + ": parse error at line 1, column "},
      {"{\"ai\": {\"api_key\": sk-live-123}}",
       "invalid JSON in config " + path.string() + ": parse error at line 1, column "},
      {"[1, 2]", "invalid config " + path.string() + ": the document is not a JSON object"},
      {R"({"watch": {"poll_seconds": "abc"}})",
       "invalid config " + path.string() + ": watch.poll_seconds is not a whole number: \"abc\""},
      {R"({"allowlist": [{"kind": "group"}]})",
       "invalid config " + path.string() + ": allowlist entry 1 has no name"},
  };
  for (const auto& c : kCases) {
    // The folder is rebuilt per case so an earlier case cannot change the listing.
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.content) write_text(path, c.content);
    const auto before = folder_listing(folder);
    EXPECT_THAT([&] { load_config(path.string()); },
                ThrowsMessage<ConfigError>(
                    AllOf(StartsWith(c.message), Not(HasSubstr("\n")), Not(HasSubstr("sk-live")))))
        << (c.content ? c.content : "(missing)");
    EXPECT_EQ(folder_listing(folder), before);
    if (c.content) {
      EXPECT_EQ(read_text(path), c.content);
    }
  }
  // A folder given as the path fails at read time with the system's reason, and the whole message
  // is fixed.
  EXPECT_THAT([&] { load_config(folder.string()); },
              ThrowsMessage<ConfigError>(
                  StrEq("cannot read config " + folder.string() + ": Is a directory")));
  EXPECT_FALSE(fs::exists(desktop));
}

// The leading space in the path is trimmed. Relative paths resolve against the folder of the
// symlink's target, not the link's own folder. poll_seconds text is converted, while
// load_config_document returns the raw value.
TEST_F(ConfigFiles, LoadResolvesRelativePathsAgainstTheLinkedDocumentsRealFolder) {
  fs::create_directories(tmp / "real");
  write_text(tmp / "real" / "bridge.config.json",
             R"({"storage": {"db_path": "db/x.db"}, "watch": {"poll_seconds": " 9 "}})");
  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "real" / "bridge.config.json", tmp / "elsewhere" / "bridge.config.json");
  const BridgeConfig config =
      load_config(" " + (tmp / "elsewhere" / "bridge.config.json").string());
  EXPECT_EQ(config.db_path, (tmp / "real" / "db" / "x.db").string());
  EXPECT_EQ(config.poll_seconds, 9);
  EXPECT_EQ(load_config_document(
                (tmp / "elsewhere" / "bridge.config.json").string())["watch"]["poll_seconds"],
            " 9 ");
}

// Windows uses APPDATA or the home's AppData/Roaming. darwin uses Library/Application Support and
// ignores XDG. linux uses XDG_CONFIG_HOME and ignores APPDATA. Other systems fall back to
// ~/.config. The app folder name can be passed in.
TEST_F(ConfigFiles, DesktopPathPerPlatform) {
  const fs::path h = tmp / "home";
  struct Case {
    DesktopEnvironment env;
    fs::path expected;
  };
  const Case kCases[] = {
      {{.system = "windows", .home = h, .appdata = "/roaming"},
       "/roaming/Kestrune/bridge.config.json"},
      {{.system = "windows", .home = h}, h / "AppData/Roaming/Kestrune/bridge.config.json"},
      {{.system = "darwin", .home = h, .xdg_config_home = "/xdg"},
       h / "Library/Application Support/Kestrune/bridge.config.json"},
      {{.system = "linux", .home = h, .appdata = "/roaming", .xdg_config_home = "/xdg"},
       "/xdg/Kestrune/bridge.config.json"},
      {{.system = "freebsd", .home = h}, h / ".config/Kestrune/bridge.config.json"},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(_desktop_default_config_path(c.env), c.expected) << c.env.system;
  EXPECT_EQ(_desktop_default_config_path(linux_env(), "Other"),
            h / ".config/Other/bridge.config.json");

  // The no-argument form reads the live environment, so XDG is set here and the expected path
  // follows the test machine's platform.
  ScopedEnv xdg_set("XDG_CONFIG_HOME", (tmp / "xdg").string());
  const fs::path expected = current_platform() == "macos"
                                ? h / "Library/Application Support/Kestrune/bridge.config.json"
                                : tmp / "xdg/Kestrune/bridge.config.json";
  EXPECT_EQ(desktop_default_config_path(), expected);
}

// Splits on both slash kinds and after a drive colon; a trailing separator leaves an empty last
// component.
TEST_F(ConfigFiles, WindowsStyleLastComponent) {
  struct Case {
    const char* raw;
    const char* expected;
  };
  const Case kCases[] = {
      {R"(C:\Program Files\Kestrune\bridge.config.json)", "bridge.config.json"},
      {"C:bridge.config.json", "bridge.config.json"},
      {R"(a/b\c.json)", "c.json"},
      {"plain.json", "plain.json"},
      {R"(C:\dir\)", ""},
  };
  for (const auto& c : kCases) EXPECT_EQ(_windows_last_component(c.raw), c.expected) << c.raw;
}

// Ordinary paths are trimmed, lexically normalised and ~-expanded whether or not they exist;
// another file inside Program Files is left alone. bridge.config.json under an install folder goes
// to the desktop path, which is then created so it loads. This holds for Windows style or not and
// any letter case, and the desktop path itself is included.
TEST_F(ConfigFiles, ResolutionRedirectsOnlyDesktopAndInstallFolderPaths) {
  fs::create_directories(tmp / "present");
  write_text(tmp / "present" / "bridge.config.json", "{}");

  struct Case {
    std::string raw;
    fs::path expected;
    bool creates_desktop;
  };
  const Case kCases[] = {
      {"  " + (tmp / "present" / "bridge.config.json").string() + " ",
       tmp / "present" / "bridge.config.json", false},
      {(tmp / "present" / ".." / "present").string(), tmp / "present", false},
      {(tmp / "absent" / "bridge.config.json").string(), tmp / "absent" / "bridge.config.json",
       false},
      {"~/bridge.config.json", tmp / "home" / "bridge.config.json", false},
      {(tmp / "Program Files" / "other.json").string(), tmp / "Program Files" / "other.json",
       false},
      {R"(C:\Program Files\Kestrune\bridge.config.json)", desktop, true},
      {R"(D:\ProgramData\Kestrune\bridge.config.json)", desktop, true},
      {(tmp / "PROGRAM FILES" / "bridge.config.json").string(), desktop, true},
      {desktop.string(), desktop, true},
  };
  for (const auto& c : kCases) {
    // Deleting the home each time makes the exists check show whether this case created the
    // desktop file.
    fs::remove_all(tmp / "home");
    EXPECT_EQ(_resolve_runtime_config_path(c.raw, linux_env()), c.expected) << c.raw;
    EXPECT_EQ(fs::exists(desktop), c.creates_desktop) << c.raw;
    if (c.creates_desktop) {
      EXPECT_NO_THROW(load_config(c.raw)) << c.raw;
    }
  }
}

// A drive-relative Windows name outside an install folder is treated as an ordinary relative name
// under the working folder, and nothing is created.
TEST_F(ConfigFiles, RelativeWindowsNameWithoutInstallFolderIsNotRedirected) {
  const fs::path resolved = _resolve_runtime_config_path("C:bridge.config.json", linux_env());
  EXPECT_EQ(resolved, fs::current_path() / "C:bridge.config.json");
  EXPECT_FALSE(fs::exists(desktop));
}

// Saving expands ~ and normalises "..". It writes two-space JSON in insertion order with non-ASCII
// text unescaped and a final newline. The file is owner read/write only, with no temporary file
// left beside it. A non-object document is refused before anything is written.
TEST_F(ConfigFiles, AtomicWriteFormatAndPermissions) {
  const Json document = Json::parse(R"({"zeta": {"ключ": "值 ✓", "n": 1.5},
                                        "alpha": [1, "二"], "empty": {}, "none": []})");
  const fs::path written = save_config_document("~/a/../conf/doc.json", document);
  EXPECT_EQ(written, tmp / "home" / "conf" / "doc.json");
  EXPECT_EQ(read_text(written),
            "{\n"
            "  \"zeta\": {\n"
            "    \"ключ\": \"值 ✓\",\n"
            "    \"n\": 1.5\n"
            "  },\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    \"二\"\n"
            "  ],\n"
            "  \"empty\": {},\n"
            "  \"none\": []\n"
            "}\n");
  EXPECT_EQ(fs::status(written).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(folder_listing(written.parent_path()), std::vector<std::string>{"doc.json"});

  EXPECT_THROW(save_config_document((tmp / "bad.json").string(), Json::array()), ConfigError);
  EXPECT_FALSE(fs::exists(tmp / "bad.json"));
}

// Loading and saving unchanged gives back the same bytes, so unknown sections and their key order
// survive. An edited known key reaches load_config while the unknown section stays intact.
TEST_F(ConfigFiles, SavingKeepsUnknownSectionsAndOrder) {
  const fs::path path = tmp / "bridge.config.json";
  const std::string original =
      "{\n  \"custom\": {\n    \"b\": 1,\n    \"a\": [\n      true\n    ]\n  },\n"
      "  \"watch\": {\n    \"source\": \"mock\"\n  }\n}\n";
  write_text(path, original);
  Json document = load_config_document(path.string());
  save_config_document(path.string(), document);
  EXPECT_EQ(read_text(path), original);

  document["watch"]["source"] = "ocr";
  save_config_document(path.string(), document);
  EXPECT_EQ(load_config(path.string()).source, "ocr");
  EXPECT_EQ(load_config_document(path.string())["custom"], Json::parse(R"({"b": 1, "a": [true]})"));
}

// init_config creates the folder and writes the starter as bridge.config.json, with relative
// defaults resolving beside it. Its two sample entries show the contact and group trigger
// defaults. A second init on an existing file throws and keeps the user's content.
TEST_F(ConfigFiles, InitCreatesTheStarterOnceAndRefusesToOverwrite) {
  const fs::path path = init_config("~/new/folder");
  EXPECT_EQ(path, tmp / "home" / "new" / "folder" / "bridge.config.json");

  const BridgeConfig config = load_config(path.string());
  EXPECT_EQ(config.db_path, (path.parent_path() / "runtime" / "bridge.db").string());
  EXPECT_EQ(config.ai_provider.model, "deepseek-chat");
  ASSERT_EQ(config.allowlist.size(), 2u);
  EXPECT_EQ(config.allowlist[0],
            (AllowlistEntry{
                .name = "张三", .kind = "contact", .trigger_receive = true, .trigger_send = true}));
  EXPECT_EQ(config.allowlist[1], (AllowlistEntry{.name = "工程公司南部群",
                                                 .kind = "group",
                                                 .trigger_send = false,
                                                 .trigger_at_me = true,
                                                 .aliases = {"南部工程群"}}));

  write_text(path, "{\"mine\": true}");
  EXPECT_THAT([&] { init_config((tmp / "home" / "new" / "folder").string()); },
              ThrowsMessage<ConfigError>(StrEq("Config already exists: " + path.string())));
  EXPECT_EQ(read_text(path), "{\"mine\": true}");
}

// The starter takes the detected source trimmed, plus the data root. With nothing detected, source
// is mock and data root empty. Sections come out in a fixed order.
TEST_F(ConfigFiles, StarterDocumentUsesTheDetectionResult) {
  const Json detected =
      build_default_config_document({.recommended_source = " notification-db ", .data_root = "/d"});
  EXPECT_EQ(detected["watch"]["source"], "notification-db");
  EXPECT_EQ(detected["wechat"]["data_root"], "/d");
  const Json none = build_default_config_document(WeChatBootstrap{});
  EXPECT_EQ(none["watch"]["source"], "mock");
  EXPECT_EQ(none["wechat"]["data_root"], "");
  std::vector<std::string> sections;
  for (const auto& [key, value] : none.items()) sections.push_back(key);
  EXPECT_EQ(sections, (std::vector<std::string>{"storage", "watch", "wechat", "remote_access", "ai",
                                                "voice", "allowlist"}));
}

// A mock source (after trimming) and a blank data root are replaced with the detection. Missing
// voice keys, and an empty remote_access section, are appended after the existing keys. Unknown
// sections and present values, even an empty ffmpeg_path, keep their order, and permissions become
// owner-only. It returns true when it wrote. A second run returns false and the inode is
// unchanged, so the file was not rewritten.
TEST_F(ConfigFiles, UpgradeFillsGapsOnceAndKeepsEverythingElse) {
  const fs::path path = tmp / "bridge.config.json";
  write_text(path, R"({"custom": {"z": 1, "a": 2}, "watch": {"source": " mock ", "poll_seconds": 3},
    "wechat": {"data_root": " "}, "voice": {"locale": "en-US", "ffmpeg_path": ""}})");
  const WeChatBootstrap mac{.recommended_source = "notification-db", .data_root = "/Users/u/wx"};

  EXPECT_TRUE(_upgrade_existing_desktop_config(path, mac));
  EXPECT_EQ(read_text(path), R"({
  "custom": {
    "z": 1,
    "a": 2
  },
  "watch": {
    "source": "notification-db",
    "poll_seconds": 3
  },
  "wechat": {
    "data_root": "/Users/u/wx"
  },
  "voice": {
    "locale": "en-US",
    "ffmpeg_path": "",
    "enabled": true,
    "auto_transcribe": true,
    "storage_dir": "./runtime/voice_messages",
    "inbox_dir": "./runtime/voice_inbox",
    "audio_search_seconds": 180,
    "ffprobe_path": "ffprobe"
  },
  "remote_access": {}
}
)");
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  const ino_t inode = inode_of(path);
  EXPECT_FALSE(_upgrade_existing_desktop_config(path, mac));
  EXPECT_EQ(inode_of(path), inode);
}

// A complete document with chosen values, broken JSON, a non-object root and a misshapen section
// all return false with their bytes unchanged. With an empty detection, an already complete
// starter is not rewritten either.
TEST_F(ConfigFiles, UpgradeLeavesChosenValuesAndBrokenDocumentsAlone) {
  const fs::path path = tmp / "bridge.config.json";
  const WeChatBootstrap mac{.recommended_source = "notification-db", .data_root = "/Users/u/wx"};
  Json complete = build_default_config_document(WeChatBootstrap{});
  complete["watch"]["source"] = "ocr";
  complete["wechat"]["data_root"] = "/mine";
  const std::string kUntouched[] = {to_pretty_json(complete) + "\n", "{\"watch\": ", "[1]",
                                    R"({"watch": "ocr"})"};
  for (const std::string& content : kUntouched) {
    write_text(path, content);
    EXPECT_FALSE(_upgrade_existing_desktop_config(path, mac)) << content;
    EXPECT_EQ(read_text(path), content);
  }
  // Nothing detected: a mock document missing nothing stays as it is.
  const std::string starter = to_pretty_json(build_default_config_document(WeChatBootstrap{}));
  write_text(path, starter);
  EXPECT_FALSE(_upgrade_existing_desktop_config(path, WeChatBootstrap{}));
  EXPECT_EQ(read_text(path), starter);
}

// A missing document is created at the normalised path. An existing one is upgraded in place,
// keeping its chosen source while filling missing voice keys. The path is returned either way.
TEST_F(ConfigFiles, EnsureCreatesOrUpgradesAndReturnsTheCanonicalPath) {
  const fs::path created = ensure_config_document("~/deep/er/../bridge.config.json");
  EXPECT_EQ(created, tmp / "home" / "deep" / "bridge.config.json");
  EXPECT_NO_THROW(load_config(created.string()));

  write_text(created, R"({"watch": {"source": "ocr"}, "voice": {}})");
  EXPECT_EQ(ensure_config_document(created.string()), created);
  const Json upgraded = load_config_document(created.string());
  EXPECT_EQ(upgraded["watch"]["source"], "ocr");
  EXPECT_EQ(upgraded["voice"]["audio_search_seconds"], 180);
}

}  // namespace
}  // namespace kestrune
