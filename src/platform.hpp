#pragma once

#include <string>

// Which operating system this is and where WeChat lives on it.
namespace kestrune {

// "macos", "windows", "linux", or the system's own name in lower case.
std::string current_platform();

// The recommended watcher source and data root for a new or upgraded document.
struct WeChatBootstrap {
  std::string recommended_source;
  std::string data_root;
};
// Never fails: any detection error gives an empty result.
WeChatBootstrap _detect_default_wechat_bootstrap();

}  // namespace kestrune
