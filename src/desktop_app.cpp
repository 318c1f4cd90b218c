#include "desktop_app.hpp"

#include <iostream>
#include <stdexcept>
#include <utility>

#include "companion_server.hpp"
#include "config.hpp"
#include "errors.hpp"
#include "http_client.hpp"
#include "platform.hpp"
#include "store.hpp"
#include "thread_name.hpp"
#include "tool_runner.hpp"
#include "watch_stages.hpp"

namespace kestrune {
namespace {

// The watch loop's lines in the launcher's log.
class DesktopWatchSink : public WatchSink {
 public:
  explicit DesktopWatchSink(DesktopLog& log) : log_(log) {}

  void watcher_started(const BridgeConfig& config) override {
    log_.append("watch-loop source=" + config.source +
                " poll=" + std::to_string(config.poll_seconds) + "s");
  }
  void pass_finished(const WatchPassReport& report) override {
    if (report.inserted > 0) log_.append("inserted=" + std::to_string(report.inserted));
  }
  void pass_failed(const std::exception& error) override {
    log_.append(std::string("watch-error: ") + error.what());
  }

 private:
  DesktopLog& log_;
};

bool answers_ok(const std::string& url, std::chrono::milliseconds timeout) {
  try {
    return http_get(url, timeout).status == 200;
  } catch (const HttpError&) {
    return false;  // refused, timed out or unreachable: no server that answers
  }
}

// The desktop loop has no voice stage: it adds what the watcher's reconciliation finds (the
// notification source's own replies), filters and stores.
WatchStages desktop_watch_stages() {
  WatchStages stages;
  stages.push_back(reconcile_stage());
  stages.push_back(filter_stage());
  stages.push_back(store_stage());
  return stages;
}

}  // namespace

std::vector<std::string> desktop_entry_arguments() {
  return {"--config", desktop_default_config_path().string(), "desktop"};
}

DesktopSeams default_desktop_seams() {
  DesktopSeams seams;
  seams.log_echo = &std::cerr;
  return seams;
}

DesktopCoordinator::DesktopCoordinator(std::string config_path, std::string host, std::int64_t port,
                                       bool open_browser, bool use_native_window,
                                       DesktopSeams seams)
    : config_path(std::move(config_path)),
      host(std::move(host)),
      port(port),
      open_browser(open_browser),
      use_native_window(use_native_window),
      seams_(std::move(seams)),
      logs_(seams_.log_echo) {
  if (!seams_.probe) seams_.probe = answers_ok;
  if (!seams_.now) seams_.now = [] { return std::chrono::steady_clock::now(); };
  if (!seams_.sleep)
    seams_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
}

DesktopCoordinator::~DesktopCoordinator() { stop_background(); }

void DesktopCoordinator::run(const StopToken& stop) {
  // The background stop, once requested, stays requested.
  if (background_stop_.stop_requested())
    throw std::logic_error("a desktop coordinator runs only once");
  const BridgeConfig config = load_config(config_path);
  EventStore(config.db_path).ensure_schema();
  // Port 0 would let the server take any free port, one the window would not know; a port out
  // of range would only show a window that never reaches a server.
  if (port < 1 || port > 65535)
    throw UserError("desktop: the port must be 1-65535, not " + std::to_string(port));

  watch_thread_ = std::thread([this] {
    name_this_thread(WATCH_THREAD_NAME);
    _watch_loop(background_stop_);
  });
  if (!_has_existing_server()) {
    server_thread_ = std::thread([this] { serve_in_background(); });
    _wait_for_server();
  }
  if (use_native_window && _open_native_window(stop)) {
    stop_background();
    return;
  }
  if (open_browser) _open_browser();
  while (!stop.wait_for(DESKTOP_IDLE_STEP)) {
  }
  stop_background();
}

void DesktopCoordinator::_watch_loop(const StopToken& stop) {
  DesktopWatchSink sink(logs_);
  WatchService service(nullptr, desktop_watch_stages(), sink,
                       {.errors = WatchErrors::report_and_continue,
                        .minimum_pause = DESKTOP_WATCH_MIN_PAUSE,
                        .pause_without_config = DESKTOP_WATCH_PAUSE_WITHOUT_CONFIG,
                        .reload =
                            [this] {
                              BridgeConfig config = load_config(config_path);
                              EventStore(config.db_path).ensure_schema();
                              return make_snapshot(std::move(config));
                            },
                        .make_watcher = seams_.make_watcher});
  service.run(stop);
}

void DesktopCoordinator::_open_browser() {
  const FixedTool opener = current_platform() == "macos" ? FixedTool::open : FixedTool::xdg_open;
  const std::string problem = start_detached({fixed_tool_program(opener), _display_url()});
  if (!problem.empty() && seams_.log_echo != nullptr)
    *seams_.log_echo << "Cannot open the browser (" << problem << "); the interface is at "
                     << _display_url() << std::endl;
}

void DesktopCoordinator::_wait_for_server(std::chrono::milliseconds timeout) {
  // The deadline is checked before each attempt, so a slow attempt may run past it; the caller only
  // needs "about ten seconds" and goes on as if the server were up.
  const auto deadline = seams_.now() + timeout;
  while (seams_.now() < deadline) {
    if (probe(SERVER_WAIT_ATTEMPT_TIMEOUT)) return;
    seams_.sleep(SERVER_WAIT_RETRY_PAUSE);
  }
}

bool DesktopCoordinator::_has_existing_server() const {
  return probe(EXISTING_SERVER_PROBE_TIMEOUT);
}

std::string DesktopCoordinator::_display_url() const {
  return "http://127.0.0.1:" + std::to_string(port);
}

bool DesktopCoordinator::_open_native_window(const StopToken& stop) {
  try {
    seams_.show_window({.title = DESKTOP_WINDOW_TITLE,
                        .url = _display_url(),
                        .width = DESKTOP_WINDOW_WIDTH,
                        .height = DESKTOP_WINDOW_HEIGHT,
                        .min_width = DESKTOP_WINDOW_MIN_WIDTH,
                        .min_height = DESKTOP_WINDOW_MIN_HEIGHT,
                        .should_close = [&stop] { return stop.stop_requested(); }});
    return true;
  } catch (const NativeWindowUnavailable& error) {
    logs_.append(std::string("native-window-unavailable: ") + error.what());
    return false;
  }
}

void DesktopCoordinator::serve_in_background() {
  name_this_thread(SERVER_THREAD_NAME);
  try {
    serve({.host = host, .port = port, .config_path = config_path}, std::cout, background_stop_);
  } catch (const std::exception& error) {
    // The thread ends; the launcher goes on and the window shows whatever answers the port.
    std::cerr << error.what() << std::endl;
  }
}

void DesktopCoordinator::stop_background() {
  background_stop_.request_stop();
  if (server_thread_.joinable()) server_thread_.join();
  if (watch_thread_.joinable()) watch_thread_.join();
}

bool DesktopCoordinator::probe(std::chrono::milliseconds timeout) const {
  return seams_.probe(_display_url() + DESKTOP_PROBE_PATH, timeout);
}

}  // namespace kestrune
