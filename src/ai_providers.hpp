#pragma once

#include <optional>
#include <string>
#include <string_view>

// The language-model providers: their names, endpoints, default models and API-key variables.
// The configuration document's starter values and the chat both read them here.
namespace kestrune {

struct AIProviderConfig;

inline constexpr std::string_view DEFAULT_AI_PROVIDER = "deepseek";

inline constexpr std::string_view DEEPSEEK_BASE_URL = "https://api.deepseek.com/chat/completions";
inline constexpr std::string_view QWEN_BASE_URL =
    "https://dashscope.aliyuncs.com/compatible-mode/v1/chat/completions";
inline constexpr std::string_view OLLAMA_BASE_URL = "http://127.0.0.1:11434/api/chat";

inline constexpr std::string_view DEEPSEEK_DEFAULT_MODEL = "deepseek-chat";
inline constexpr std::string_view QWEN_DEFAULT_MODEL = "qwen-plus";
inline constexpr std::string_view OLLAMA_DEFAULT_MODEL = "deepseek-r1:latest";

inline constexpr std::string_view DEEPSEEK_API_KEY_ENV = "DEEPSEEK_API_KEY";

// "deepseek", "qwen", "openai-compatible" or "ollama" for the names they accept; any other
// name trimmed and lower-cased. An absent name is the default provider, "deepseek".
std::string normalize_provider(std::optional<std::string_view> provider);

// Whether the chat can talk to a normalized provider.
bool is_supported_provider(std::string_view normalized_provider);

// Where a normalized provider is reached when the settings name no base_url; nothing for
// "openai-compatible" (and unknown names), which must be configured.
std::optional<std::string_view> default_endpoint(std::string_view normalized_provider);

// The model used when the settings name none: DEEPSEEK_MODEL / QWEN_MODEL are read once.
std::string default_model(std::string_view normalized_provider);

// The configured key, else the named environment variable (ending the search even when it
// is unset), else the provider's usual variables. Empty when none is found.
std::string resolve_api_key(const AIProviderConfig& config);

}  // namespace kestrune
