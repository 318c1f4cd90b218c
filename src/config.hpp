#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "errors.hpp"
#include "json_io.hpp"
#include "models.hpp"
#include "platform.hpp"

// The configuration document bridge.config.json: resolving, loading, starting and upgrading it.
namespace kestrune {

inline constexpr const char* DEFAULT_CONFIG_NAME = "bridge.config.json";
inline constexpr const char* DEFAULT_REMOTE_ACCESS_TOKEN = "";
inline constexpr const char* DESKTOP_APP_NAME = "Kestrune";

// The document is missing, unreadable, not JSON, or holds a value that cannot be converted.
// The message names the file and the problem. Failed writes raise FileError instead.
class ConfigError : public UserError {
 public:
  using UserError::UserError;
};

// Resolves the path, reads the document and converts it into a BridgeConfig.
BridgeConfig load_config(std::string_view config_path);
// The raw document after resolving the path the same way.
Json load_config_document(std::string_view config_path);
// Converts a document; relative paths are resolved against base_dir.
BridgeConfig config_from_document(const Json& document, const std::filesystem::path& base_dir);
// Writes a raw document atomically; returns the absolute path written.
std::filesystem::path save_config_document(std::string_view config_path, const Json& raw);
// Creates the starter document in a folder; throws ConfigError when one exists already.
std::filesystem::path init_config(std::string_view target_dir);
// Creates the starter document at a path, or upgrades the existing one. Canonical path back.
std::filesystem::path ensure_config_document(std::string_view config_path);
// The path loading uses, including the redirect to the desktop document.
std::filesystem::path resolve_runtime_config_path(std::string_view config_path);
Json build_default_config_document();
std::filesystem::path desktop_default_config_path(std::string_view app_name = DESKTOP_APP_NAME);
// For each enabled entry in order: its name, then its aliases.
std::vector<std::string> allowed_session_names(const BridgeConfig& config);

// The facts that decide where the desktop document lives, gathered once so that every
// platform's rule can be exercised on any machine.
struct DesktopEnvironment {
  std::string system;  // the operating system's name in lower case: "darwin", "windows", ...
  std::filesystem::path home;
  std::string appdata;          // APPDATA; "" when unset
  std::string xdg_config_home;  // XDG_CONFIG_HOME; "" when unset
};
DesktopEnvironment _current_desktop_environment();
std::filesystem::path _desktop_default_config_path(const DesktopEnvironment& env,
                                                   std::string_view app_name = DESKTOP_APP_NAME);
std::filesystem::path _resolve_runtime_config_path(std::string_view config_path,
                                                   const DesktopEnvironment& env);
// The file name of a path written the Windows way: after the last "\" or "/" and any drive.
std::string _windows_last_component(std::string_view raw);
// Whether a path points into a Windows installation folder ("Program Files", "ProgramData").
bool _looks_like_installed_app_path(std::string_view canonical, std::string_view raw);

// The document text parsed as JSON, nesting capped; ConfigError naming path when it is no
// JSON or nests too deeply. The value is not checked further.
Json _parse_config_text(const std::string& content, const std::filesystem::path& path);

// "" stays ""; "~" expands; absolute stays; relative joins base_dir and becomes canonical.
std::string _resolve_path(const std::filesystem::path& base_dir, std::string_view value);
// Trigger defaults for allowlist elements written before the trigger keys existed.
bool _coerce_trigger_receive(const Json& item);
bool _coerce_trigger_send(const Json& item);
bool _coerce_trigger_at_me(const Json& item);

// The starter document for a given detection result.
Json build_default_config_document(const WeChatBootstrap& detected);
// Fills what a desktop document lacks; true when the file was rewritten. An unreadable or
// invalid document is left alone (the next load reports it).
bool _upgrade_existing_desktop_config(const std::filesystem::path& path,
                                      const WeChatBootstrap& detected);
bool _upgrade_existing_desktop_config(const std::filesystem::path& path);
// Two-space indent, keys in their own order, non-ASCII as is, one final newline, 0600.
void _atomic_write_json(const std::filesystem::path& target, const Json& document);

}  // namespace kestrune
