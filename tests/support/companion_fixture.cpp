/*
 * Sets up a temporary folder with a home, a one-page web folder and a configuration document built
 * from the defaults, then starts a CompanionServer on port 0 over them. HOME and XDG_CONFIG_HOME
 * point into the folder from construction to destruction. Later calls read and rewrite that
 * document on disk and open the event store it names. Lines the server reports are kept under a
 * mutex.
 */
#include "support/companion_fixture.hpp"

#include "config.hpp"
#include "local_time.hpp"

namespace fs = std::filesystem;

namespace kestrune::testing {

// dir_ is declared first, so the folder exists when these paths are built.
CompanionFixture::CompanionFixture(const std::function<void(Json&)>& edit,
                                   const std::function<void(CompanionOptions&)>& options_edit)
    : home_env_("HOME", (dir_ / "home").string()),
      xdg_env_("XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()) {
  fs::create_directories(home());
  write_text(static_dir() / "index.html", "<!DOCTYPE html><title>网页</title>\n");
  Json document = build_default_config_document(WeChatBootstrap{"mock", ""});
  // Blanks the key, so the document supplies no AI key of its own.
  document["ai"]["api_key"] = "";
  document["ai"]["api_key_env_name"] = "KESTRUNE_TEST_NO_SUCH_KEY";
  if (edit) edit(document);
  _atomic_write_json(config_path(), document);

  CompanionOptions options{.host = "127.0.0.1",
                           .port = 0,
                           .config_path = config_path().string(),
                           .static_dir = static_dir()};
  // The lock pairs with the one in reports(), so appends and reads never overlap.
  options.report_error = [this](const std::string& line) {
    std::lock_guard lock(reports_mutex_);
    reports_.push_back(line);
  };
  // Runs after report_error is set, so the edit may replace it.
  if (options_edit) options_edit(options);
  server_ = std::make_unique<CompanionServer>(std::move(options));
}

// Stops the server before HOME is restored and the folder is removed.
CompanionFixture::~CompanionFixture() { server_.reset(); }

void CompanionFixture::edit_config(const std::function<void(Json&)>& edit) const {
  Json document = stored_config();
  edit(document);
  _atomic_write_json(config_path(), document);
}

Json CompanionFixture::stored_config() const { return Json::parse(read_text(config_path())); }

EventStore CompanionFixture::store() const {
  // Uses the db_path of the document as it now stands on disk, so edits made through edit_config
  // take effect.
  EventStore store(load_config(config_path().string()).db_path);
  store.ensure_schema();
  return store;
}

void CompanionFixture::insert(const std::vector<MessageEvent>& events) const {
  store().insert_events(events);
}

std::vector<std::string> CompanionFixture::reports() const {
  std::lock_guard lock(reports_mutex_);
  return reports_;
}

MessageEvent recent_event(const std::string& session, const std::string& sender,
                          const std::string& content, int minutes_ago) {
  // For minutes_ago 5, sent_at is now minus 300 seconds.
  return {.session_name = session,
          .session_kind = "group",
          .sender_name = sender,
          .sent_at = add_seconds(now_local(), -60 * minutes_ago),
          .content = content,
          .source = "mock"};
}

}  // namespace kestrune::testing
