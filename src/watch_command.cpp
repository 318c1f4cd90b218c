#include "watch_command.hpp"

#include <ostream>

#include "stop_signal.hpp"

namespace kestrune {

void ConsoleWatchSink::watcher_started(const BridgeConfig& config) {
  out_ << "Watching with source=" << config.source << " every " << config.poll_seconds
       << "s. Press Ctrl+C to stop." << std::endl;
}

void ConsoleWatchSink::pass_finished(const WatchPassReport& report) {
  if (report.inserted != 0) out_ << "Inserted " << report.inserted << " events.\n";
  if (report.voice_updated != 0) out_ << "Updated " << report.voice_updated << " voice events.\n";
  out_.flush();
}

void ConsoleWatchSink::pass_failed(const std::exception& error) {
  out_ << error.what() << "; trying again at the next poll." << std::endl;
}

void ConsoleWatchSink::stopped() { out_ << "\nStopped.\n"; }

int run_watch_command(const BridgeConfig& config, WatchMode mode, std::ostream& out,
                      WatcherFactory make_watcher) {
  // Installed before the first pass, so a stop never cuts a store write short; it only ends the
  // voice work of a pass before its next tool run.
  const StopSignal stop;
  if (mode == WatchMode::once) {
    WatchSink quiet;
    WatchService service(make_snapshot(config), watch_command_stages(), quiet,
                         {.make_watcher = std::move(make_watcher)});
    const WatchPassReport report = service.run_pass(&stop);
    out << "Inserted " << report.inserted << " events.\n";
    if (report.voice_updated > 0) out << "Updated " << report.voice_updated << " voice events.\n";
    return 0;
  }
  ConsoleWatchSink sink(out);
  WatchService service(make_snapshot(config), watch_command_stages(), sink,
                       {.make_watcher = std::move(make_watcher)});
  service.run(stop);
  return 0;
}

}  // namespace kestrune
