#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai_providers.hpp"
#include "json_io.hpp"
#include "models.hpp"
#include "store.hpp"

// The language-model chat grounded in recent work messages, and its conversation file.
namespace kestrune {

// One turn of a conversation.
struct ChatMessage {
  std::string role;  // "user" or "assistant"
  std::string content;
  std::string created_at;  // local time, YYYY-MM-DDTHH:MM:SS

  Json to_json() const;
  bool operator==(const ChatMessage&) const = default;
};

// What the chat answers. Callers always get a reply: on any failure it is the local answer
// and `mode` is "fallback".
struct ChatResult {
  bool ok = false;
  std::string reply;
  std::optional<std::string> mode;
  std::optional<std::string> model;
  std::optional<std::string> error;
  std::optional<std::string> details;

  // Keys in the order ok, reply, mode, model, error, details; absent fields are left out.
  Json to_json() const;
};

// How long one request to the model may take in all.
struct ChatTimeouts {
  std::chrono::milliseconds openai_compatible{45'000};
  std::chrono::milliseconds ollama{60'000};
};

std::string _build_system_prompt(const std::vector<EventRow>& rows);
// An array of {"role", "content"} objects: the system prompt, the usable turns among the
// last 12 of the history, then the trimmed message.
Json _build_messages(std::string_view message, const std::vector<EventRow>& rows,
                     const std::vector<ChatMessage>& history);

// Never throws for a provider or network failure; see ChatResult.
ChatResult chat_with_context(const AIProviderConfig& config, std::string_view message,
                             const std::vector<EventRow>& rows,
                             const std::vector<ChatMessage>& history, ChatTimeouts timeouts = {});

// The conversation file: {"<id>": [turn, ...], ...}, the 24 newest turns per id. Every store
// object on the same file shares one lock, held from reading the file to writing it back,
// so request threads never lose each other's turns. A file that does not parse is read as
// empty and replaced by the next change.
class ChatSessionStore {
 public:
  static constexpr std::size_t MAX_TURNS = 24;

  // Creates the file's folder, with its parents.
  explicit ChatSessionStore(std::filesystem::path path);

  const std::filesystem::path& path() const { return path_; }

  // Creates the file holding "{}" when it is missing.
  void ensure() const;
  // Oldest first; empty for an id not in the file.
  std::vector<ChatMessage> history(const std::string& session_id) const;
  // Adds a turn stamped with the current local time.
  void append(const std::string& session_id, const std::string& role,
              const std::string& content) const;
  void reset(const std::string& session_id) const;

  // 32 lower-case hexadecimal digits of a random version-4 UUID.
  static std::string create_session_id();

 private:
  Json read_locked() const;
  void write_locked(const Json& sessions) const;
  void ensure_locked() const;

  std::filesystem::path path_;
  std::shared_ptr<std::mutex> lock_;
};

}  // namespace kestrune
