/*
 * Builds notification records for tests. make_notification_payload encodes a request dictionary as
 * a binary or XML property list with libplist. NotificationDB creates a SQLite file under home
 * with app and record tables, and each record row carries one such payload in data. add_message
 * fills a record with a generated payload.
 */
#include "support/notification_fixture.hpp"

#include <plist/plist.h>

namespace fs = std::filesystem;

namespace kestrune::testing {

std::string make_notification_payload(const NotificationReq& req, PlistForm form) {
  plist_t root = plist_new_dict();
  plist_t inner = plist_new_dict();
  // Fields that are not set are left out of the dictionary rather than written empty.
  if (req.titl) plist_dict_set_item(inner, "titl", plist_new_string(req.titl->c_str()));
  if (req.body) plist_dict_set_item(inner, "body", plist_new_string(req.body->c_str()));
  if (req.iden) plist_dict_set_item(inner, "iden", plist_new_string(req.iden->c_str()));
  plist_dict_set_item(inner, "date", plist_new_real(1.0));
  plist_dict_set_item(root, "req", inner);
  plist_dict_set_item(root, "app", plist_new_string("com.tencent.xinWeChat"));
  char* bytes = nullptr;
  std::uint32_t length = 0;
  std::string out;
  if (form == PlistForm::binary) {
    plist_to_bin(root, &bytes, &length);
    // The bytes are copied into out before the library's buffer is freed with its matching
    // function.
    out.assign(bytes, length);
    plist_to_bin_free(bytes);
  } else {
    plist_to_xml(root, &bytes, &length);
    out.assign(bytes, length);
    plist_to_xml_free(bytes);
  }
  // Freeing root also frees inner, which the dictionary now holds.
  plist_free(root);
  return out;
}

NotificationDB::NotificationDB(const fs::path& home,
                               std::vector<std::pair<std::int64_t, std::string>> apps)
    : path_(home / kNotificationDbRelativePath) {
  fs::create_directories(path_.parent_path());
  db_ = open_raw(path_);
  // synchronous=OFF skips syncs to disk. CREATE TABLE has no IF NOT EXISTS, so a file that already
  // holds these tables makes the statement fail.
  exec(
      "PRAGMA synchronous=OFF;"
      "CREATE TABLE app (app_id INTEGER PRIMARY KEY, identifier VARCHAR, badge INTEGER);"
      "CREATE TABLE record (rec_id INTEGER PRIMARY KEY, app_id INTEGER, uuid BLOB, data BLOB,"
      " request_date REAL, request_last_date REAL, delivered_date REAL, presented Bool,"
      " style INTEGER, snooze_fire_date REAL);");
  RawStatement insert(db_.get(), "INSERT INTO app (app_id, identifier) VALUES (?, ?)");
  // One prepared statement is rebound for each app. Only app_id and identifier are set, so badge
  // stays NULL.
  for (const auto& [id, identifier] : apps) insert.bind(1, id).bind(2, identifier).run();
}

void NotificationDB::add(std::int64_t rec_id, std::string_view payload,
                         std::optional<double> delivered, std::int64_t app_id) {
  RawStatement insert(db_.get(),
                      "INSERT INTO record (rec_id, app_id, data, delivered_date) VALUES (?,?,?,?)");
  insert.bind(1, rec_id).bind(2, app_id).bind_blob(3, payload);
  // With no delivered time, delivered_date is bound to NULL.
  if (delivered)
    insert.bind(4, *delivered);
  else
    insert.bind(4, std::nullopt);
  insert.run();
}

void NotificationDB::add_message(std::int64_t rec_id, std::int64_t app_id) {
  // For rec_id 7 the payload has title "Chat 7", body "text 7" and binary form. Even ids give XML,
  // so consecutive ids alternate between the two forms.
  add(rec_id,
      make_notification_payload(
          {"Chat " + std::to_string(rec_id), "text " + std::to_string(rec_id), "x"},
          rec_id % 2 ? PlistForm::binary : PlistForm::xml),
      700e6, app_id);
}

void NotificationDB::exec(const std::string& sql) { exec_raw(db_.get(), sql); }

}  // namespace kestrune::testing
