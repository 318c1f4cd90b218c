#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json_io.hpp"

// Which operating system this is, where WeChat lives on it and which watcher suits it.
// Detection only tests for existence and lists folders; it opens no file and starts nothing.
namespace kestrune {

// "macos", "windows", "linux", or the system's own name in lower case.
std::string current_platform();
// The platform name for an operating system name as uname reports it ("Darwin" -> "macos").
std::string _platform_name(std::string_view system_name);

// What detection depends on besides the file system, so every platform's branch can be
// examined on any machine.
struct PlatformContext {
  std::string platform;
  std::filesystem::path home;
  std::optional<std::string> program_files;      // $ProgramFiles
  std::optional<std::string> program_files_x86;  // $ProgramFiles(x86)
};
// This machine's platform, home folder and environment.
PlatformContext current_platform_context();

// The detection record: platform, recommended_source, app_installed, app_path,
// app_candidates, data_root_exists, data_root, data_root_candidates, notes.
// Throws std::filesystem::filesystem_error when a path cannot be examined or listed.
Json detect_wechat_environment();
Json detect_wechat_environment(const PlatformContext& context);

// The capability record, with a fresh detection record under "wechat_detection".
Json platform_capabilities();
Json platform_capabilities(const PlatformContext& context);

// The data root of a sandboxed macOS WeChat under home, if one of the known layouts is found.
std::optional<std::filesystem::path> _discover_macos_wechat_root(const std::filesystem::path& home);

// The recommended watcher source and data root for a new or upgraded document.
struct WeChatBootstrap {
  std::string recommended_source;
  std::string data_root;
};
// Never fails: any detection error gives an empty result.
WeChatBootstrap _detect_default_wechat_bootstrap();
WeChatBootstrap _detect_default_wechat_bootstrap(const PlatformContext& context);

}  // namespace kestrune
