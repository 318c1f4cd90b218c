#include "support/notification_fixture.hpp"

#include <gtest/gtest.h>
#include <plist/plist.h>

namespace fs = std::filesystem;

namespace kestrune::testing {
namespace {

struct Stmt {
  Stmt(sqlite3* db, const char* sql) {
    EXPECT_EQ(sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr), SQLITE_OK);
  }
  ~Stmt() { sqlite3_finalize(stmt); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* stmt = nullptr;
};

}  // namespace

std::string make_notification_payload(const NotificationReq& req, PlistForm form) {
  plist_t root = plist_new_dict();
  plist_t inner = plist_new_dict();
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
    out.assign(bytes, length);
    plist_to_bin_free(bytes);
  } else {
    plist_to_xml(root, &bytes, &length);
    out.assign(bytes, length);
    plist_to_xml_free(bytes);
  }
  plist_free(root);
  return out;
}

NotificationDB::NotificationDB(const fs::path& home,
                               std::vector<std::pair<std::int64_t, std::string>> apps)
    : path_(home / kNotificationDbRelativePath) {
  fs::create_directories(path_.parent_path());
  EXPECT_EQ(sqlite3_open(path_.c_str(), &db_), SQLITE_OK);
  exec(
      "PRAGMA synchronous=OFF;"
      "CREATE TABLE app (app_id INTEGER PRIMARY KEY, identifier VARCHAR, badge INTEGER);"
      "CREATE TABLE record (rec_id INTEGER PRIMARY KEY, app_id INTEGER, uuid BLOB, data BLOB,"
      " request_date REAL, request_last_date REAL, delivered_date REAL, presented Bool,"
      " style INTEGER, snooze_fire_date REAL);");
  for (const auto& [id, identifier] : apps) {
    Stmt insert(db_, "INSERT INTO app (app_id, identifier) VALUES (?, ?)");
    sqlite3_bind_int64(insert.stmt, 1, id);
    sqlite3_bind_text(insert.stmt, 2, identifier.c_str(), -1, SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(insert.stmt), SQLITE_DONE);
  }
}

NotificationDB::~NotificationDB() { sqlite3_close(db_); }

void NotificationDB::add(std::int64_t rec_id, std::string_view payload,
                         std::optional<double> delivered, std::int64_t app_id) {
  Stmt insert(db_, "INSERT INTO record (rec_id, app_id, data, delivered_date) VALUES (?,?,?,?)");
  sqlite3_bind_int64(insert.stmt, 1, rec_id);
  sqlite3_bind_int64(insert.stmt, 2, app_id);
  sqlite3_bind_blob(insert.stmt, 3, payload.data(), static_cast<int>(payload.size()),
                    SQLITE_TRANSIENT);
  if (delivered)
    sqlite3_bind_double(insert.stmt, 4, *delivered);
  else
    sqlite3_bind_null(insert.stmt, 4);
  EXPECT_EQ(sqlite3_step(insert.stmt), SQLITE_DONE);
}

void NotificationDB::add_message(std::int64_t rec_id, std::int64_t app_id) {
  add(rec_id,
      make_notification_payload(
          {"Chat " + std::to_string(rec_id), "text " + std::to_string(rec_id), "x"},
          rec_id % 2 ? PlistForm::binary : PlistForm::xml),
      700e6, app_id);
}

void NotificationDB::exec(const std::string& sql) {
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "");
  sqlite3_free(error);
}

}  // namespace kestrune::testing
