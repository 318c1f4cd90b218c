#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <ostream>
#include <string>

#include "companion_server.hpp"
#include "config.hpp"
#include "desktop_app.hpp"
#include "diagnostics.hpp"
#include "errors.hpp"
#include "macos_accessibility.hpp"
#include "macos_capture.hpp"
#include "macos_input.hpp"
#include "notification_db.hpp"
#include "ocr.hpp"
#include "scan_commands.hpp"
#include "stop_signal.hpp"
#include "store.hpp"
#include "text.hpp"
#include "voice.hpp"
#include "watch_command.hpp"
#include "watch_service.hpp"
#include "watch_stages.hpp"
#include "watchers/mock.hpp"

namespace fs = std::filesystem;

namespace kestrune {
namespace {

constexpr const char* kProgram = "kestrune";
constexpr const char* kDescription =
    "Kestrune: a local WeChat work assistant. Everything runs on this machine; "
    "nothing is sent to WeChat's servers.";

// What every command but init starts from: the loaded configuration and an open store.
struct CommandContext {
  const CliArgs& args;
  std::string config_path;  // the path loading used, after the desktop redirect
  BridgeConfig config;
  EventStore store;
  std::ostream& out;
};

int run_import_mock(const CommandContext& ctx) {
  WatchSink quiet;
  WatchService service(make_snapshot(ctx.config), poll_and_store_stages(), quiet,
                       {.make_watcher = [](const ConfigSnapshot& config) {
                         return std::make_unique<MockWatcher>(config);
                       }});
  const int inserted = service.run_pass().inserted;
  ctx.out << "Inserted " << inserted << " mock events into " << ctx.config.db_path << "\n";
  return 0;
}

// Stored texts come from chats and other programs; shown raw, an escape sequence in a message
// could rewrite the user's terminal.
std::string shown(std::string_view stored) { return text::printable(stored); }

int run_digest(const CommandContext& ctx) {
  std::vector<SessionCount> rows = ctx.store.session_counts(ctx.args.hours);
  for (SessionCount& row : rows) {
    row.session_name = shown(row.session_name);
    row.latest_sent_at = shown(row.latest_sent_at);
  }
  ctx.out << format_digest(ctx.args.hours, rows) << "\n";
  return 0;
}

int run_sessions(const CommandContext& ctx) {
  const std::vector<SessionCount> rows = ctx.store.session_counts(ctx.args.hours);
  if (rows.empty()) ctx.out << "No sessions found.\n";
  for (const SessionCount& row : rows) {
    const std::string count = std::to_string(row.count);
    ctx.out << shown(row.latest_sent_at) << "  "
            << std::string(count.size() < 4 ? 4 - count.size() : 0, ' ') << count << "  "
            << shown(row.session_name) << "\n";
  }
  return 0;
}

int run_events(const CommandContext& ctx) {
  const std::vector<EventRow> rows = ctx.store.recent_events(ctx.args.hours, ctx.args.limit);
  if (rows.empty()) ctx.out << "No events found.\n";
  for (const EventRow& row : rows)
    ctx.out << "[" << shown(row.sent_at) << "] " << shown(row.session_name) << " | "
            << shown(row.sender_name) << ": " << shown(row.display_content) << "\n";
  return 0;
}

int run_probe(const CommandContext& ctx) {
  return kestrune::run_probe(ctx.args.config, ctx.config, ctx.out);
}

int run_doctor(const CommandContext& ctx) { return kestrune::run_doctor(ctx.config, ctx.out); }

int run_ui_dump(const CommandContext& ctx) {
  return kestrune::run_ui_dump(ctx.config, ctx.args.ui_output, ctx.out);
}

int run_ocr_dump(const CommandContext& ctx) {
  return kestrune::run_ocr_dump(ctx.config, ctx.args.ocr_output, ctx.out);
}

// A whole-number option as an int; values beyond its range are held at its ends.
int clamped_int(std::int64_t value) {
  return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                   std::numeric_limits<int>::max()));
}

int run_scan_visible(const CommandContext& ctx) {
  const VisibleScanOptions options{ctx.args.name, clamped_int(ctx.args.scan_limit),
                                   clamped_int(ctx.args.pages)};
  return kestrune::run_scan_visible(ctx.config, ctx.store, options, ctx.out);
}

int run_scan_recent(const CommandContext& ctx) {
  const RecentScanOptions options{clamped_int(ctx.args.sidebar_pages),
                                  clamped_int(ctx.args.per_page_limit),
                                  clamped_int(ctx.args.body_pages)};
  return kestrune::run_scan_recent(ctx.config, ctx.store, options, ctx.out);
}

int run_notifications(const CommandContext& ctx) {
  // Only lists: the state file is named because building a reader requires one, and is
  // neither read nor written here.
  const NotificationDBWatcher reader("./runtime/notification_state.json");
  const std::vector<NotificationMessage> messages = reader.latest_messages(ctx.args.limit);
  if (messages.empty()) ctx.out << "No WeChat notifications found.\n";
  for (const NotificationMessage& message : messages)
    ctx.out << format_notification_line(message) << "\n";
  return 0;
}

int run_companion(const CommandContext& ctx) {
  return serve({.host = ctx.args.host, .port = ctx.args.port, .config_path = ctx.config_path},
               ctx.out);
}

int run_desktop(const CommandContext& ctx) {
  // Ctrl+C and SIGTERM end the launcher between two steps, closing the window if one is open.
  const StopSignal stop;
  DesktopCoordinator coordinator(ctx.config_path, ctx.args.host, ctx.args.port,
                                 !ctx.args.no_browser, true);
  coordinator.run(stop);
  return 0;
}

int run_snapshots(const CommandContext& ctx) {
  const std::vector<SnapshotSummary> rows = ctx.store.recent_snapshots(ctx.args.limit);
  if (rows.empty()) ctx.out << "No snapshots found.\n";
  for (const SnapshotSummary& row : rows)
    ctx.out << shown(row.captured_at) << "  " << shown(row.session_name) << "  "
            << shown(row.source) << "  " << shown(row.text_path) << "\n";
  return 0;
}

int run_voice_sync(const CommandContext& ctx) {
  // Ctrl+C ends the sync before its next tool run, with the rows updated so far written.
  const StopSignal stop;
  const int updated = sync_voice_for_store(ctx.config, ctx.store, ctx.args.voice_hours,
                                           ctx.args.voice_limit, {.stop = &stop});
  ctx.out << "Updated " << updated << " voice events.\n";
  return 0;
}

int run_watch(const CommandContext& ctx) {
  return run_watch_command(ctx.config, ctx.args.once ? WatchMode::once : WatchMode::until_stopped,
                           ctx.out);
}

using CommandBody = int (*)(const CommandContext&);
// Whether a command expects an error: it then prints the text on standard output and ends
// with status 1. Any other error ends the run with its text on standard error.
using ExpectedErrors = bool (*)(const UserError&);

template <typename... Errors>
bool expects(const UserError& error) {
  return (... || (dynamic_cast<const Errors*>(&error) != nullptr));
}

// The commands that do not expect any error.
bool expects_none(const UserError&) { return false; }

struct CommandEntry {
  const char* name;
  CommandBody body;  // nullptr: init, which runs before the common start-up
  ExpectedErrors expected;
};

// In the order the help lists them.
constexpr CommandEntry kCommands[] = {
    {"init", nullptr, expects_none},
    {"import-mock", run_import_mock, expects_none},
    {"digest", run_digest, expects_none},
    {"sessions", run_sessions, expects_none},
    {"events", run_events, expects_none},
    {"probe", run_probe, expects_none},
    {"doctor", run_doctor, expects_none},
    {"ui-dump", run_ui_dump, expects<AccessibilityError>},
    {"ocr-dump", run_ocr_dump, expects<ScreenCaptureError, OCRError>},
    {"scan-visible", run_scan_visible, expects<ScreenCaptureError, OCRError, InputAutomationError>},
    {"scan-recent", run_scan_recent, expects<ScreenCaptureError, OCRError, InputAutomationError>},
    {"notifications", run_notifications, expects<NotificationDBError>},
    {"companion", run_companion, expects_none},
    {"desktop", run_desktop, expects_none},
    {"snapshots", run_snapshots, expects_none},
    {"voice-sync", run_voice_sync, expects_none},
    {"watch", run_watch, expects<AccessibilityError, ScreenCaptureError, OCRError>},
};

const CommandEntry* find_command(std::string_view name) {
  for (const CommandEntry& entry : kCommands)
    if (name == entry.name) return &entry;
  return nullptr;
}

int run_init(const CliArgs& args, std::ostream& out) {
  const fs::path created = init_config(args.dir);
  out << "Created config: " << created.string() << "\n";
  return 0;
}

// Step 3 of the start-up: desktop with the default path uses the per-user desktop document.
std::string config_path_for(const CliArgs& args) {
  if (args.command == "desktop" && args.config == DEFAULT_CONFIG_NAME)
    return ensure_config_document(desktop_default_config_path().string()).string();
  return args.config;
}

int dispatch(const CommandEntry& command, const CliArgs& args, std::ostream& out) {
  if (command.body == nullptr) return run_init(args, out);
  const std::string config_path = config_path_for(args);
  BridgeConfig config = load_config(config_path);
  EventStore store(config.db_path);
  store.ensure_schema();
  const CommandContext ctx{args, config_path, std::move(config), std::move(store), out};
  return command.body(ctx);
}

bool is_expected(const CommandEntry& command, const std::exception& error) {
  const auto* user_error = dynamic_cast<const UserError*>(&error);
  return user_error != nullptr && command.expected(*user_error);
}

// The one place that prints an error that ended a command.
int report_error(const CommandEntry& command, const std::exception& error, std::ostream& out,
                 std::ostream& err) {
  if (is_expected(command, error)) {
    out << error.what() << "\n";
    return 1;
  }
  out.flush();
  err << error.what() << "\n";
  return 1;
}

std::string usage_line(const CLI::App& app) {
  std::string line = std::string("usage: ") + kProgram + " [-h] [--config CONFIG] COMMAND ...";
  for (const CLI::App* sub : app.get_subcommands())
    line = std::string("usage: ") + kProgram + " " + sub->get_name() + " [options]";
  return line;
}

// Whole-number options are read as plain decimals, with surrounding blanks and a sign allowed.
// CLI11 alone would read "010" as eight and take "0x10" as sixteen, and would quietly cap a
// number too large for the option.
std::string decimal_whole_number(std::string& value) {
  const std::string quoted = "'" + text::shorten(value) + "'";
  const auto first = value.find_first_not_of(" \t\n\r\f\v");
  if (first == std::string::npos) return "not a whole number: " + quoted;
  const std::string trimmed =
      value.substr(first, value.find_last_not_of(" \t\n\r\f\v") - first + 1);
  const bool negative = trimmed.front() == '-';
  const std::size_t digits_from = trimmed.front() == '-' || trimmed.front() == '+' ? 1 : 0;
  const std::string digits = trimmed.substr(digits_from);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos)
    return "not a whole number: " + quoted;
  const auto significant = digits.find_first_not_of('0');
  const std::string normalized =
      (negative ? "-" : "") +
      (significant == std::string::npos ? std::string("0") : digits.substr(significant));
  std::int64_t number = 0;
  const auto [end, error] =
      std::from_chars(normalized.data(), normalized.data() + normalized.size(), number);
  if (error != std::errc{} || end != normalized.data() + normalized.size())
    return "number out of range: " + quoted;
  value = normalized;
  return "";
}

}  // namespace

std::unique_ptr<CLI::App> build_parser(CliArgs& args) {
  auto app = std::make_unique<CLI::App>(kDescription, kProgram);
  app->add_option("--config", args.config, "Path to the bridge.config.json configuration file")
      ->capture_default_str();
  app->require_subcommand(1);

  auto* init = app->add_subcommand("init", "Create a starter config");
  init->add_option("--dir", args.dir, "Folder where bridge.config.json will be written")
      ->capture_default_str();

  app->add_subcommand("import-mock", "Insert mock events once");

  auto* digest = app->add_subcommand("digest", "Print recent digest");
  digest->add_option("--hours", args.hours)->capture_default_str();

  auto* sessions = app->add_subcommand("sessions", "Show recent sessions");
  sessions->add_option("--hours", args.hours)->capture_default_str();

  auto* events = app->add_subcommand("events", "Show recent events");
  events->add_option("--hours", args.hours)->capture_default_str();
  events->add_option("--limit", args.limit)->capture_default_str();

  app->add_subcommand("probe", "Inspect local config and WeChat paths");
  app->add_subcommand("doctor", "Check local automation prerequisites");

  auto* ui_dump = app->add_subcommand("ui-dump", "Dump visible WeChat UI text");
  ui_dump->add_option("--output", args.ui_output, "Path where the UI dump will be written")
      ->capture_default_str();

  auto* ocr_dump = app->add_subcommand("ocr-dump", "Capture and OCR the WeChat sidebar");
  ocr_dump
      ->add_option("--output", args.ocr_output, "Path where recognized OCR lines will be written")
      ->capture_default_str();

  auto* scan_visible =
      app->add_subcommand("scan-visible", "Read visible chat bodies for allowlisted sessions");
  scan_visible->add_option("--name", args.name, "Only scan one allowlisted session name");
  scan_visible->add_option("--limit", args.scan_limit, "Maximum visible sessions to scan")
      ->capture_default_str();
  scan_visible->add_option("--pages", args.pages, "Chat body pages to scan per session")
      ->capture_default_str();

  auto* scan_recent =
      app->add_subcommand("scan-recent", "Scroll the sidebar and scan recent allowlisted chats");
  scan_recent->add_option("--sidebar-pages", args.sidebar_pages, "Sidebar pages to inspect")
      ->capture_default_str();
  scan_recent
      ->add_option("--per-page-limit", args.per_page_limit,
                   "Maximum allowlisted hits per sidebar page")
      ->capture_default_str();
  scan_recent->add_option("--body-pages", args.body_pages, "Chat body pages to scan per session")
      ->capture_default_str();

  auto* notifications =
      app->add_subcommand("notifications", "Show recent WeChat notifications from the local DB");
  notifications->add_option("--limit", args.limit)->capture_default_str();

  auto* companion = app->add_subcommand("companion", "Run the mobile companion web app");
  companion->add_option("--host", args.host)->capture_default_str();
  companion->add_option("--port", args.port)->capture_default_str();

  auto* desktop = app->add_subcommand("desktop", "Run the desktop launcher with settings UI");
  desktop->add_option("--host", args.host)->capture_default_str();
  desktop->add_option("--port", args.port)->capture_default_str();
  desktop->add_flag("--no-browser", args.no_browser);

  auto* snapshots = app->add_subcommand("snapshots", "Show recent chat snapshot files");
  snapshots->add_option("--limit", args.limit)->capture_default_str();

  auto* voice_sync = app->add_subcommand("voice-sync", "Retry local voice-message transcription");
  voice_sync->add_option("--hours", args.voice_hours)->capture_default_str();
  voice_sync->add_option("--limit", args.voice_limit)->capture_default_str();

  auto* watch = app->add_subcommand("watch", "Run watcher loop");
  watch->add_flag("--once", args.once, "Poll only once");

  for (CLI::App* sub : app->get_subcommands({})) {
    sub->final_callback([&args, sub] { args.command = sub->get_name(); });
    for (CLI::Option* option : sub->get_options())
      if (option->get_type_name() == "INT")
        option->transform(CLI::Validator(decimal_whole_number, "", "whole number"));
  }
  return app;
}

int main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  CliArgs parsed;
  auto app = build_parser(parsed);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app->parse(reversed);
  } catch (const CLI::CallForHelp& help) {
    return app->exit(help, out, err);
  } catch (const CLI::ParseError& error) {
    err << usage_line(*app) << "\n" << kProgram << ": error: " << error.what() << "\n";
    return 2;
  }
  const CommandEntry* command = find_command(parsed.command);
  if (command == nullptr) {
    err << kProgram << ": error: the command " << parsed.command << " has no handler\n";
    return 1;
  }
  try {
    return dispatch(*command, parsed, out);
  } catch (const std::exception& error) {
    return report_error(*command, error, out, err);
  }
}

bool _has_command_handler(std::string_view command) { return find_command(command) != nullptr; }

bool _command_expects(std::string_view command, const std::exception& error) {
  const CommandEntry* entry = find_command(command);
  return entry != nullptr && is_expected(*entry, error);
}

}  // namespace kestrune
