// Records of the imported school data: classes, students, memberships,
// timetables, courses and the allowed-application keywords of a class.
//
// Member initializers equal the column defaults, so a record built with only
// the fields a caller knows stores what the database would have filled in.
// Insert writes every column as it stands in the record: a field set to 0,
// false or "" on purpose is stored as such, not replaced by the default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/orm.h"
#include "util/clock.h"

namespace tolvane::models {

// One QLDT class; rk_id is the key every other table uses.
struct Class {
  static constexpr const char* TableName = "classes";
  static const db::Table<Class>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::int64_t rk_id = 0;
  std::string name;
  std::string class_code;
  std::string type;
  std::int64_t student_count = 0;
  std::optional<std::int64_t> specialize_rk_id;
  std::optional<std::string> specialize_name;
  std::optional<std::int64_t> system_rk_id;
  std::optional<std::string> system_code;
  std::optional<std::string> system_name;
  bool is_studying = false;
};

// One QLDT student.
struct Student {
  static constexpr const char* TableName = "students";
  static const db::Table<Student>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::int64_t rk_id = 0;
  std::string student_code;
  std::string full_name;
  std::optional<std::string> phone;
  std::string email;
  std::optional<Time> date_of_birth;
  std::optional<std::int64_t> gender;
  std::optional<std::string> status;
  std::optional<std::string> location;
  std::optional<std::int64_t> system_id;
  std::optional<std::string> system_name;
  std::optional<std::string> avatar;
};

// Membership of a student in a class; the pair is the primary key.
struct ClassStudent {
  static constexpr const char* TableName = "class_students";
  static const db::Table<ClassStudent>& Meta();

  std::int64_t class_rk_id = 0;
  std::int64_t student_rk_id = 0;
};

// One row of a class's weekly timetable (day 0 = Monday; periods from 1).
// period starts at 1 and is_active at true, the column defaults: a handler
// that copies a request's "isActive" decides itself whether false is kept.
struct ClassSchedule {
  static constexpr const char* TableName = "class_schedules";
  static const db::Table<ClassSchedule>& Meta();

  std::uint64_t id = 0;
  std::int64_t class_rk_id = 0;
  std::int64_t day_of_week = 0;
  std::int64_t period = 1;
  std::string start_time;  // HH:MM
  std::string end_time;    // HH:MM
  std::int64_t course_id = 0;
  std::string course_name;
  bool is_active = true;
};

// A course of a class as imported from QLDT; unique per (class, course).
struct ClassCourse {
  static constexpr const char* TableName = "class_courses";
  static const db::Table<ClassCourse>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::int64_t class_rk_id = 0;
  std::int64_t course_rk_id = 0;
  std::string name;
  std::string course_code;
};

// The allowed-application keywords of a class, stored exactly as sent.
// Keyed by the class; the key is always given by the program.
struct ClassAllowedApp {
  static constexpr const char* TableName = "class_allowed_apps";
  static const db::Table<ClassAllowedApp>& Meta();

  std::int64_t class_rk_id = 0;
  std::string keywords;
};

}  // namespace tolvane::models
