// libFuzzer target: one notification record's payload, as the notification reader decodes it.
// Any outcome but a message, no message or a NotificationDBError is a fault.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "notification_db.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view payload(reinterpret_cast<const char*>(data), size);
  try {
    kestrune::NotificationDBWatcher::_parse_row(1, payload, std::nullopt);
  } catch (const kestrune::NotificationDBError&) {
    // The decoder's one way of saying no.
  }
  return 0;
}
