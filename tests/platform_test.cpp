#include "platform.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

using testing::TempDir;

const std::string kA =
    "Library/Containers/com.tencent.xinWeChat/Data/Library/Application "
    "Support/com.tencent.xinWeChat";
const std::string kDocuments = "Library/Containers/com.tencent.xinWeChat/Data/Documents";
const std::string kB = kDocuments + "/app_data";
const std::string kC = "Library/Group Containers/5A4RE8SF68.com.tencent.xinWeChat";

// Paths under home; a trailing "/" makes a folder, anything else an empty file.
void build_tree(const fs::path& home, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (path.ends_with("/"))
      fs::create_directories(home / path);
    else
      testing::write_text(home / path, "");
  }
}

PlatformContext mac(const fs::path& home) { return {"macos", home, std::nullopt, std::nullopt}; }

TEST(Platform, NamesFromTheSystemName) {
  const std::pair<const char*, const char*> cases[] = {
      {"Darwin", "macos"}, {"Linux", "linux"}, {"Windows", "windows"}, {"FreeBSD", "freebsd"}};
  for (const auto& [system, expected] : cases) EXPECT_EQ(_platform_name(system), expected);
#if defined(__APPLE__)
  EXPECT_EQ(current_platform(), "macos");
#elif defined(__linux__)
  EXPECT_EQ(current_platform(), "linux");
#endif
}

TEST(Platform, SandboxDiscoveryRulesInOrder) {
  struct Case {
    const char* title;
    std::vector<std::string> tree;
    std::optional<std::string> expected;  // relative to home
  };
  const Case cases[] = {
      {"nothing there", {}, std::nullopt},
      {"highest version folder first",
       {kA + "/2.0b4.0.9/MMResourceMgr/", kA + "/3.8.1/MMResourceMgr/"},
       kA + "/3.8.1"},
      {"names compare by code point, not as versions",
       {kA + "/10.0/MMResourceMgr/", kA + "/9.0/MMResourceMgr/"},
       kA + "/9.0"},
      {"a message folder one level down counts",
       {kA + "/2.0/MMResourceMgr", kA + "/3.8.1/wxid_abc/Message/"},
       kA + "/3.8.1"},
      {"a message folder directly inside does not count",
       {kA + "/2.0/MMResourceMgr", kA + "/3.8.1/Message/"},
       kA + "/2.0"},
      {"plain files among the version folders are skipped",
       {kA + "/zzz", kA + "/1.0/MMResourceMgr"},
       kA + "/1.0"},
      {"a version folder wins over the other layouts",
       {kA + "/1.0/MMResourceMgr/", kB + "/ilink/wechat/", kC + "/"},
       kA + "/1.0"},
      {"without a matching version folder, app_data with ilink/wechat",
       {kA + "/1.0/other/", kB + "/ilink/wechat/"},
       kB},
      {"app_data with radium/ilink/<any>/wechat", {kB + "/radium/ilink/v2/wechat"}, kB},
      {"app_data present, messages under xwechat_files give the Documents folder",
       {kB + "/", kDocuments + "/xwechat_files/wxid_1/cache/2024-05/Message/"},
       kDocuments},
      {"xwechat_files alone is not looked at without app_data",
       {kDocuments + "/xwechat_files/wxid_1/cache/2024-05/Message/"},
       std::nullopt},
      {"app_data without a known layout falls through to the group container",
       {kB + "/something/", kC + "/"},
       kC},
      {"group container alone", {kC + "/"}, kC},
  };
  for (const Case& c : cases) {
    TempDir home;
    build_tree(home.path(), c.tree);
    const std::optional<fs::path> found = _discover_macos_wechat_root(home.path());
    if (c.expected)
      EXPECT_EQ(found, home.path() / *c.expected) << c.title;
    else
      EXPECT_EQ(found, std::nullopt) << c.title;
  }
}

TEST(Platform, MacWithoutWeChatStillRecommendsTheNotificationDatabase) {
  TempDir home;
  const Json record = detect_wechat_environment(mac(home.path()));
  std::vector<std::string> keys;
  for (const auto& item : record.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform", "recommended_source", "app_installed",
                                            "app_path", "app_candidates", "data_root_exists",
                                            "data_root", "data_root_candidates", "notes"}));
  EXPECT_EQ(record["platform"], "macos");
  EXPECT_EQ(record["recommended_source"], "notification-db");
  EXPECT_EQ(record["app_installed"], false);
  EXPECT_EQ(record["app_path"], "");
  EXPECT_EQ(record["data_root_exists"], false);
  EXPECT_EQ(record["data_root"], "");
  const std::string h = home.path().string() + "/";
  EXPECT_EQ(record["app_candidates"],
            Json::array({"/Applications/WeChat.app", "/Applications/微信.app",
                         h + "Applications/WeChat.app", h + "Applications/微信.app"}));
  EXPECT_EQ(record["data_root_candidates"],
            Json::array(
                {h + kA, h + "Library/Application Support/com.tencent.xinWeChat", h + kC, h + kB}));
  EXPECT_EQ(record["notes"],
            "推荐先用 notification-db；新版 macOS "
            "微信如果走沙盒路径，软件也会优先自动识别其容器数据目录。");
}

TEST(Platform, MacDiscoveredRootLeadsTheDataCandidates) {
  TempDir home;
  build_tree(home.path(), {kC + "/", "Applications/微信.app/"});
  const Json record = detect_wechat_environment(mac(home.path()));
  const std::string c = (home.path() / kC).string();
  // The group container is both discovered and a fixed candidate, so it is listed twice.
  EXPECT_EQ(record["data_root_candidates"][0], c);
  EXPECT_EQ(record["data_root_candidates"][3], c);
  EXPECT_EQ(record["data_root_candidates"].size(), 5u);
  EXPECT_EQ(record["data_root"], c);
  EXPECT_EQ(record["data_root_exists"], true);
  EXPECT_EQ(record["app_path"], (home.path() / "Applications/微信.app").string());
  EXPECT_EQ(record["app_installed"], true);

  TempDir with_b;
  build_tree(with_b.path(), {kA + "/", kB + "/ilink/wechat/"});
  const Json b_record = detect_wechat_environment(mac(with_b.path()));
  // B is discovered ahead of A, which exists but holds no version folder.
  EXPECT_EQ(b_record["data_root"], (with_b.path() / kB).string());
}

TEST(Platform, WindowsCandidatesFollowProgramFiles) {
  TempDir home;
  const Json defaults = detect_wechat_environment({"windows", home.path(), {}, {}});
  EXPECT_EQ(defaults["recommended_source"], "ocr");
  EXPECT_EQ(defaults["app_candidates"][0], "C:/Program Files/Tencent/WeChat/WeChat.exe");
  EXPECT_EQ(defaults["app_candidates"][1], "C:/Program Files (x86)/Tencent/WeChat/WeChat.exe");
  EXPECT_EQ(defaults["data_root_exists"], false);

  build_tree(home.path(),
             {"AppData/Local/Tencent/WeChat/WeChat.exe", "AppData/Roaming/Tencent/WeChat/"});
  const Json record =
      detect_wechat_environment({"windows", home.path(), "D:/Apps", "E:/Apps (x86)"});
  const std::string h = home.path().string() + "/";
  EXPECT_EQ(record["app_candidates"], Json::array({"D:/Apps/Tencent/WeChat/WeChat.exe",
                                                   "E:/Apps (x86)/Tencent/WeChat/WeChat.exe",
                                                   h + "AppData/Local/Tencent/WeChat/WeChat.exe"}));
  EXPECT_EQ(record["app_path"], h + "AppData/Local/Tencent/WeChat/WeChat.exe");
  EXPECT_EQ(record["data_root_candidates"],
            Json::array({h + "Documents/WeChat Files", h + "AppData/Roaming/Tencent/WeChat",
                         h + "AppData/Local/Tencent/WeChat"}));
  EXPECT_EQ(record["data_root"], h + "AppData/Roaming/Tencent/WeChat");
  EXPECT_EQ(record["notes"],
            "Windows 版先建议用 OCR。后面如果补上原生适配器，再切到更稳定的接入方式。");
}

TEST(Platform, CapabilitiesPerPlatform) {
  struct Case {
    const char* platform;
    bool mac_sources;
    Json recommended;
  };
  const Case cases[] = {
      {"macos", true, Json::array({"notification-db", "ocr", "accessibility"})},
      {"windows", false, Json::array({"ocr"})},
      {"freebsd", false, Json::array({"ocr", "mock"})},
  };
  TempDir home;
  for (const Case& c : cases) {
    const Json record = platform_capabilities({c.platform, home.path(), {}, {}});
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    EXPECT_EQ(keys,
              (std::vector<std::string>{
                  "platform", "supports_notification_db", "supports_accessibility", "supports_ocr",
                  "recommended_sources", "windows_capture_ready", "wechat_detection"}))
        << c.platform;
    EXPECT_EQ(record["platform"], c.platform);
    EXPECT_EQ(record["supports_notification_db"], c.mac_sources) << c.platform;
    EXPECT_EQ(record["supports_accessibility"], c.mac_sources) << c.platform;
    EXPECT_EQ(record["supports_ocr"], true);
    EXPECT_EQ(record["recommended_sources"], c.recommended) << c.platform;
    EXPECT_EQ(record["windows_capture_ready"], false);
    EXPECT_EQ(record["wechat_detection"]["platform"], c.platform);
  }
  const Json other = detect_wechat_environment({"freebsd", home.path(), {}, {}});
  EXPECT_EQ(other["app_candidates"], Json::array());
  EXPECT_EQ(other["data_root_candidates"], Json::array());
  EXPECT_EQ(other["recommended_source"], "ocr");
  EXPECT_EQ(other["notes"], "当前平台先建议用 OCR 或 mock。");
}

TEST(Platform, BootstrapTurnsDetectionFailuresIntoNothing) {
  TempDir home;
  build_tree(home.path(), {kC + "/"});
  const WeChatBootstrap found = _detect_default_wechat_bootstrap(mac(home.path()));
  EXPECT_EQ(found.recommended_source, "notification-db");
  EXPECT_EQ(found.data_root, (home.path() / kC).string());

  // A path the system refuses to examine (here a symbolic-link loop, which even root cannot
  // follow) is an error of the detection, not a missing folder.
  fs::create_directories((home.path() / kA).parent_path());
  fs::create_symlink(home.path() / kA, home.path() / kA);
  EXPECT_THROW(detect_wechat_environment(mac(home.path())), fs::filesystem_error);
  const WeChatBootstrap failed = _detect_default_wechat_bootstrap(mac(home.path()));
  EXPECT_EQ(failed.recommended_source, "");
  EXPECT_EQ(failed.data_root, "");
}

}  // namespace
}  // namespace kestrune
