#include "config.hpp"

namespace kestrune {

BridgeConfig load_config(std::string_view config_path) {
  throw ConfigError("cannot load " + std::string(config_path) + ": not implemented yet");
}

Json load_config_document(std::string_view config_path) {
  throw ConfigError("cannot load " + std::string(config_path) + ": not implemented yet");
}

BridgeConfig config_from_document(const Json&, const std::filesystem::path&) { return {}; }

std::filesystem::path save_config_document(std::string_view config_path, const Json&) {
  return std::string(config_path);
}

std::filesystem::path init_config(std::string_view target_dir) {
  return std::filesystem::path(std::string(target_dir)) / DEFAULT_CONFIG_NAME;
}

std::filesystem::path ensure_config_document(std::string_view config_path) {
  return std::string(config_path);
}

std::filesystem::path resolve_runtime_config_path(std::string_view config_path) {
  return std::string(config_path);
}

Json build_default_config_document() { return Json::object(); }

std::filesystem::path desktop_default_config_path(std::string_view app_name) {
  return std::filesystem::path(std::string(app_name)) / DEFAULT_CONFIG_NAME;
}

std::vector<std::string> allowed_session_names(const BridgeConfig&) { return {}; }

}  // namespace kestrune
