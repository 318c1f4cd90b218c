#include "watchers/mock.hpp"

#include <chrono>
#include <string>

#include "config.hpp"
#include "local_time.hpp"

namespace kestrune {

std::vector<MessageEvent> MockWatcher::poll() {
  if (emitted_) return {};
  const std::vector<std::string> names = allowed_session_names(config());
  // Without an enabled entry there is nothing the filter could keep; a later poll with a
  // replaced config may still emit.
  if (names.empty()) return {};
  const std::string& chat = names.front();
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::int64_t unix_seconds = now.time_since_epoch().count();
  const LocalDateTime sent_at = local_from_unix(unix_seconds);
  const std::string stamp = std::to_string(unix_seconds);
  auto sample = [&](const char* content, const char* suffix) {
    return MessageEvent{.session_name = chat,
                        .session_kind = "contact",
                        .sender_name = chat,
                        .sent_at = sent_at,
                        .content = content,
                        .source = "mock",
                        .external_id = "mock-" + stamp + suffix};
  };
  std::vector<MessageEvent> events{
      sample("Please review today's project update.", "-1"),
      sample("The contract draft is waiting for your confirmation.", "-2")};
  emitted_ = true;
  return events;
}

}  // namespace kestrune
