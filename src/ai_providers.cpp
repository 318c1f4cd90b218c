#include "ai_providers.hpp"

#include <cstdlib>

#include "models.hpp"
#include "text.hpp"

namespace kestrune {
namespace {

std::string env_trimmed(const char* name) {
  const char* value = std::getenv(name);
  return value ? text::trim(value) : std::string();
}

std::string env_or(const char* name, std::string_view fallback) {
  std::string value = env_trimmed(name);
  return value.empty() ? std::string(fallback) : value;
}

}  // namespace

std::string normalize_provider(std::optional<std::string_view> provider) {
  if (!provider) return std::string(DEFAULT_AI_PROVIDER);
  const std::string name = text::to_lower(text::trim(*provider));
  if (name == "deepseek") return "deepseek";
  if (name == "qwen" || name == "tongyi") return "qwen";
  if (name == "openai" || name == "openai-compatible" || name == "openai_compatible" ||
      name == "generic")
    return "openai-compatible";
  if (name == "ollama") return "ollama";
  return name;
}

bool is_supported_provider(std::string_view normalized_provider) {
  return normalized_provider == "deepseek" || normalized_provider == "qwen" ||
         normalized_provider == "openai-compatible" || normalized_provider == "ollama";
}

std::optional<std::string_view> default_endpoint(std::string_view normalized_provider) {
  if (normalized_provider == "deepseek") return DEEPSEEK_BASE_URL;
  if (normalized_provider == "qwen") return QWEN_BASE_URL;
  if (normalized_provider == "ollama") return OLLAMA_BASE_URL;
  return std::nullopt;
}

std::string default_model(std::string_view normalized_provider) {
  // Read once: the environment of a running server is not expected to change.
  static const std::string deepseek_model = env_or("DEEPSEEK_MODEL", DEEPSEEK_DEFAULT_MODEL);
  static const std::string qwen_model = env_or("QWEN_MODEL", QWEN_DEFAULT_MODEL);
  if (normalized_provider == "qwen") return qwen_model;
  if (normalized_provider == "ollama") return std::string(OLLAMA_DEFAULT_MODEL);
  return deepseek_model;
}

std::string resolve_api_key(const AIProviderConfig& config) {
  std::string key = text::trim(config.api_key);
  if (!key.empty()) return key;
  const std::string env_name = text::trim(config.api_key_env_name);
  if (!env_name.empty()) return env_trimmed(env_name.c_str());
  const std::string provider = normalize_provider(config.provider);
  if (provider == "deepseek") return env_trimmed(std::string(DEEPSEEK_API_KEY_ENV).c_str());
  if (provider == "qwen") {
    key = env_trimmed("DASHSCOPE_API_KEY");
    return key.empty() ? env_trimmed("QWEN_API_KEY") : key;
  }
  return {};
}

}  // namespace kestrune
