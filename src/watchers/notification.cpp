#include "watchers/notification.hpp"

namespace kestrune {

std::vector<MessageEvent> NotificationWatcher::poll() {
  throw NotImplementedError(
      "Notification watcher is not implemented yet. Next step: probe whether your macOS WeChat "
      "notifications expose sender names and preview text to a local script.");
}

}  // namespace kestrune
