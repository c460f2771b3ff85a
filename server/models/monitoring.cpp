/*
 * Builds the table descriptions for the monitoring records declared in the header. Each Meta()
 * chains Col calls on a db::Table: the struct member, the column name, the column type with its
 * constraints, the JSON key and optional flags, then Done(). The description lives in a
 * function-local static, so the chain runs on the first call and every later call returns a
 * reference to the same object. Hidden columns are given an empty JSON key.
 */
#include "models/monitoring.h"

namespace tolvane::models {

using namespace db::col;
using db::Hidden;
using db::OmitEmpty;

// process_key is the one unique column, so each normalised process has a single row, while
// process_name and window_title keep what was reported. window_title is the only text column here
// that may be NULL.
const db::Table<AppPoolEntry>& AppPoolEntry::Meta() {
  // The language initialises a function-local static once, even when several threads make the
  // first call together. The returned reference stays valid until the program ends.
  static const auto t =
      db::Table<AppPoolEntry>(TableName)
          .Col(&AppPoolEntry::id, "id", Id(), "id")
          .Col(&AppPoolEntry::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&AppPoolEntry::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
          .Col(&AppPoolEntry::process_name, "process_name", Varchar(255).NotNull(), "processName")
          .Col(&AppPoolEntry::process_key, "process_key", Varchar(255).NotNull().Unique(), "", Hidden)
          .Col(&AppPoolEntry::window_title, "window_title", Text(), "windowTitle")
          .Col(&AppPoolEntry::keyword, "keyword", Varchar(100).NotNull(), "keyword")
          .Col(&AppPoolEntry::hit_count, "hit_count", BigInt().Default("1"), "hitCount")
          .Col(&AppPoolEntry::last_seen_at, "last_seen_at", DateTime(), "lastSeenAt")
          .Col(&AppPoolEntry::last_student_rk_id, "last_student_rk_id", BigInt(), "lastStudentRkId", OmitEmpty)
          .Col(&AppPoolEntry::last_class_rk_id, "last_class_rk_id", BigInt(), "lastClassRkId", OmitEmpty)
          .Done();
  return t;
}

// Only name and keywords must be present; description may be NULL. No column is unique, so two
// templates may share a name.
const db::Table<AppTemplate>& AppTemplate::Meta() {
  static const auto t = db::Table<AppTemplate>(TableName)
                            .Col(&AppTemplate::id, "id", Id(), "id")
                            .Col(&AppTemplate::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
                            .Col(&AppTemplate::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
                            .Col(&AppTemplate::name, "name", Varchar(120).NotNull(), "name")
                            .Col(&AppTemplate::description, "description", Text(), "description")
                            .Col(&AppTemplate::keywords, "keywords", Text().NotNull(), "keywords")
                            .Done();
  return t;
}

// bssid_key is unique while ssid_key is only indexed, so there is one row per access point and
// many rows may share a network name. Unlike the application pool, this table keeps no last class.
const db::Table<WifiPoolEntry>& WifiPoolEntry::Meta() {
  static const auto t =
      db::Table<WifiPoolEntry>(TableName)
          .Col(&WifiPoolEntry::id, "id", Id(), "id")
          .Col(&WifiPoolEntry::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&WifiPoolEntry::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
          .Col(&WifiPoolEntry::ssid, "ssid", Varchar(255).NotNull(), "ssid")
          .Col(&WifiPoolEntry::ssid_key, "ssid_key", Varchar(255).NotNull().Index(), "", Hidden)
          .Col(&WifiPoolEntry::bssid, "bssid", Varchar(32).NotNull(), "bssid")
          .Col(&WifiPoolEntry::bssid_key, "bssid_key", Varchar(32).NotNull().Unique(), "", Hidden)
          .Col(&WifiPoolEntry::hit_count, "hit_count", BigInt().Default("1"), "hitCount")
          .Col(&WifiPoolEntry::last_seen_at, "last_seen_at", DateTime(), "lastSeenAt")
          .Col(&WifiPoolEntry::last_student_rk_id, "last_student_rk_id", BigInt(), "lastStudentRkId", OmitEmpty)
          .Done();
  return t;
}

// Uses the pool's key scheme (unique bssid_key, indexed ssid_key) but has no updated_at, hit count
// or last-seen columns; created_at is its only time.
const db::Table<AcceptedWifi>& AcceptedWifi::Meta() {
  static const auto t = db::Table<AcceptedWifi>(TableName)
                            .Col(&AcceptedWifi::id, "id", Id(), "id")
                            .Col(&AcceptedWifi::ssid, "ssid", Varchar(255).NotNull(), "ssid")
                            .Col(&AcceptedWifi::ssid_key, "ssid_key", Varchar(255).NotNull().Index(), "", Hidden)
                            .Col(&AcceptedWifi::bssid, "bssid", Varchar(32).NotNull(), "bssid")
                            .Col(&AcceptedWifi::bssid_key, "bssid_key", Varchar(32).NotNull().Unique(), "", Hidden)
                            .Col(&AcceptedWifi::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
                            .Done();
  return t;
}

// The four Unique("idx_student_session", n) calls build one composite key, with n giving each
// column's place: student, class, date, period. Since period belongs to the key and defaults to 0,
// sessions without a period still get one row per student, class and day. The Varchar(10) of
// session_date fits exactly the ten characters of YYYY-MM-DD.
const db::Table<StudentSession>& StudentSession::Meta() {
  static const auto t =
      db::Table<StudentSession>(TableName)
          .Col(&StudentSession::id, "id", Id(), "id")
          .Col(&StudentSession::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&StudentSession::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
          .Col(&StudentSession::student_rk_id, "student_rk_id", BigInt().NotNull().Unique("idx_student_session", 1),
               "studentRkId")
          .Col(&StudentSession::class_rk_id, "class_rk_id", BigInt().NotNull().Unique("idx_student_session", 2),
               "classRkId")
          .Col(&StudentSession::session_date, "session_date",
               Varchar(10).NotNull().Unique("idx_student_session", 3), "sessionDate")
          .Col(&StudentSession::period, "period", BigInt().NotNull().Default("0").Unique("idx_student_session", 4),
               "period")
          .Col(&StudentSession::online_seconds, "online_seconds", BigInt().Default("0"), "onlineSeconds")
          .Col(&StudentSession::offline_seconds, "offline_seconds", BigInt().Default("0"), "offlineSeconds")
          .Col(&StudentSession::wifi_ssids, "wifi_ssids", Text(), "wifiSsids")
          .Col(&StudentSession::last_active_at, "last_active_at", DateTime(), "lastActiveAt")
          .Done();
  return t;
}

// idx_att_lookup covers the same four columns as the session key, but in the order class, date,
// period, student. status, online_minutes and status_edited_by_teacher are NotNull with a default
// of 0; status_label is NotNull with no default.
const db::Table<AttendanceResult>& AttendanceResult::Meta() {
  // pushed_to_qldt_at is declared without NotNull, pairing a NULL column with the std::optional
  // member.
  static const auto t =
      db::Table<AttendanceResult>(TableName)
          .Col(&AttendanceResult::id, "id", Id(), "id")
          .Col(&AttendanceResult::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&AttendanceResult::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
          .Col(&AttendanceResult::class_rk_id, "class_rk_id", BigInt().NotNull().Unique("idx_att_lookup", 1),
               "classRkId")
          .Col(&AttendanceResult::session_date, "session_date", Varchar(10).NotNull().Unique("idx_att_lookup", 2),
               "sessionDate")
          .Col(&AttendanceResult::period, "period", BigInt().NotNull().Unique("idx_att_lookup", 3), "period")
          .Col(&AttendanceResult::student_rk_id, "student_rk_id", BigInt().NotNull().Unique("idx_att_lookup", 4),
               "studentRkId")
          .Col(&AttendanceResult::status, "status", BigInt().NotNull().Default("0"), "status")
          .Col(&AttendanceResult::status_label, "status_label", Varchar(64).NotNull(), "statusLabel")
          .Col(&AttendanceResult::online_minutes, "online_minutes", BigInt().NotNull().Default("0"), "onlineMinutes")
          .Col(&AttendanceResult::status_edited_by_teacher, "status_edited_by_teacher",
               Bool().NotNull().Default("0"), "statusEditedByTeacher")
          .Col(&AttendanceResult::pushed_to_qldt_at, "pushed_to_qldt_at", DateTime(), "pushedToQldtAt", OmitEmpty)
          .Done();
  return t;
}

}  // namespace tolvane::models
