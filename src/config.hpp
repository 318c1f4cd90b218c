#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "json_io.hpp"
#include "models.hpp"

// The configuration document bridge.config.json: resolving, loading, starting and upgrading it.
namespace kestrune {

inline constexpr const char* DEFAULT_CONFIG_NAME = "bridge.config.json";
inline constexpr const char* DEFAULT_REMOTE_ACCESS_TOKEN = "";
inline constexpr const char* DESKTOP_APP_NAME = "Kestrune";

// The document is missing, unreadable, not JSON, or holds a value that cannot be converted.
// The message names the file and the problem.
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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

}  // namespace kestrune
