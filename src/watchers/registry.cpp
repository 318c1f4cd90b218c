#include "watchers/registry.hpp"

#include <string>

#include "platform.hpp"
#include "text.hpp"
#include "watchers/accessibility.hpp"
#include "watchers/mock.hpp"
#include "watchers/notification.hpp"
#include "watchers/notification_db.hpp"
#include "watchers/ocr.hpp"

namespace kestrune {

std::unique_ptr<Watcher> build_watcher(const BridgeConfig& config, std::string_view platform) {
  const std::string& source = config.source;
  if (source == "mock") return std::make_unique<MockWatcher>(config);
  if (source == "accessibility") {
    if (platform != "macos")
      throw WatcherSourceError("Accessibility watcher is currently supported on macOS only.");
    return std::make_unique<AccessibilityWatcher>(config);
  }
  if (source == "notification-db") {
    if (platform != "macos")
      throw WatcherSourceError("notification-db watcher is currently supported on macOS only.");
    return std::make_unique<NotificationDBEventWatcher>(config);
  }
  if (source == "ocr") return std::make_unique<OCRWatcher>(config);
  if (source == "notification") return std::make_unique<NotificationWatcher>(config);
  throw WatcherSourceError("Unsupported watcher source: " + text::shorten(source));
}

std::unique_ptr<Watcher> build_watcher(const BridgeConfig& config) {
  return build_watcher(config, current_platform());
}

}  // namespace kestrune
