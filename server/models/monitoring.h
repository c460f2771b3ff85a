// Records of student monitoring: the application and Wi-Fi pools, the
// accepted access points, keyword templates, online-time sessions and the
// attendance computed from them.
//
// Member initializers equal the column defaults (hit_count starts at 1, the
// first report); Insert writes every field as it stands in the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/orm.h"
#include "util/clock.h"

namespace tolvane::models {

// A distinct process that clients reported as blocked, keyed by the
// normalised name process_key (never in JSON).
struct AppPoolEntry {
  static constexpr const char* TableName = "app_pool";
  static const db::Table<AppPoolEntry>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::string process_name;
  std::string process_key;
  std::string window_title;
  std::string keyword;
  std::int64_t hit_count = 1;
  Time last_seen_at{};
  std::int64_t last_student_rk_id = 0;  // JSON omits 0
  std::int64_t last_class_rk_id = 0;    // JSON omits 0
};

// A named, reusable keyword list (keywords in normal form).
struct AppTemplate {
  static constexpr const char* TableName = "app_templates";
  static const db::Table<AppTemplate>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::string name;
  std::string description;
  std::string keywords;
};

// A distinct access point that clients reported, keyed by bssid_key (12
// lower-case hex digits). ssid_key and bssid_key never appear in JSON.
struct WifiPoolEntry {
  static constexpr const char* TableName = "wifi_pool";
  static const db::Table<WifiPoolEntry>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::string ssid;
  std::string ssid_key;
  std::string bssid;
  std::string bssid_key;
  std::int64_t hit_count = 1;
  Time last_seen_at{};
  std::int64_t last_student_rk_id = 0;  // JSON omits 0
};

// An access point that counts as the school network. ssid_key and bssid_key
// never appear in JSON.
struct AcceptedWifi {
  static constexpr const char* TableName = "accepted_wifis";
  static const db::Table<AcceptedWifi>& Meta();

  std::uint64_t id = 0;
  std::string ssid;
  std::string ssid_key;
  std::string bssid;
  std::string bssid_key;
  Time created_at{};
};

// Online and offline seconds of one student in one class, date and period;
// unique on (student_rk_id, class_rk_id, session_date, period).
struct StudentSession {
  static constexpr const char* TableName = "student_sessions";
  static const db::Table<StudentSession>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::int64_t student_rk_id = 0;
  std::int64_t class_rk_id = 0;
  std::string session_date;  // YYYY-MM-DD
  std::int64_t period = 0;   // 0 when no period applies
  std::int64_t online_seconds = 0;
  std::int64_t offline_seconds = 0;
  std::string wifi_ssids;
  Time last_active_at{};
};

// The attendance status of one student in one class, date and period;
// unique on (class_rk_id, session_date, period, student_rk_id).
struct AttendanceResult {
  static constexpr const char* TableName = "attendance_results";
  static const db::Table<AttendanceResult>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::int64_t class_rk_id = 0;
  std::string session_date;
  std::int64_t period = 0;
  std::int64_t student_rk_id = 0;
  std::int64_t status = 0;
  std::string status_label;
  std::int64_t online_minutes = 0;
  bool status_edited_by_teacher = false;
  std::optional<Time> pushed_to_qldt_at;  // JSON omits it when absent
};

}  // namespace tolvane::models
