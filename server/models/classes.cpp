/*
 * Declares the column layout of the six imported-school records, each in its own Meta(). Each Col
 * ties a member to a column name, a column type and a JSON key, and Done closes the list. Every
 * table is built once by a function-local static and returned by reference, so all callers share
 * one description. Defaults are SQL text written as given, and Unique with a name and a position
 * groups columns into one composite index.
 */
#include "models/classes.h"

namespace tolvane::models {

using namespace db::col;

// Built on the first call, with thread-safe static initialization, and returned by reference on
// every later call. rk_id is NOT NULL with its own unique index, so no two classes share an
// imported key.
const db::Table<Class>& Class::Meta() {
  // The "0" defaults store 0 for student_count and false for is_studying, the same values as the
  // member initializers.
  static const auto t = db::Table<Class>(TableName)
                            .Col(&Class::id, "id", Id(), "id")
                            .Col(&Class::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
                            .Col(&Class::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
                            .Col(&Class::rk_id, "rk_id", BigInt().NotNull().Unique(), "rkId")
                            .Col(&Class::name, "name", Varchar(512), "name")
                            .Col(&Class::class_code, "class_code", Varchar(128), "classCode")
                            .Col(&Class::type, "type", Varchar(64), "type")
                            .Col(&Class::student_count, "student_count", BigInt().Default("0"), "studentCount")
                            .Col(&Class::specialize_rk_id, "specialize_rk_id", BigInt(), "specializeRkId")
                            .Col(&Class::specialize_name, "specialize_name", Varchar(255), "specializeName")
                            .Col(&Class::system_rk_id, "system_rk_id", BigInt().Index(), "systemRkId")
                            .Col(&Class::system_code, "system_code", Varchar(64), "systemCode")
                            .Col(&Class::system_name, "system_name", Varchar(512), "systemName")
                            .Col(&Class::is_studying, "is_studying", Bool().Default("0").Index(), "isStudying")
                            .Done();
  return t;
}

// rk_id is unique and not null, as in Class. student_code, full_name and email each get a plain,
// non-unique index.
const db::Table<Student>& Student::Meta() {
  static const auto t = db::Table<Student>(TableName)
                            .Col(&Student::id, "id", Id(), "id")
                            .Col(&Student::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
                            .Col(&Student::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
                            .Col(&Student::rk_id, "rk_id", BigInt().NotNull().Unique(), "rkId")
                            .Col(&Student::student_code, "student_code", Varchar(64).Index(), "studentCode")
                            .Col(&Student::full_name, "full_name", Varchar(255).Index(), "fullName")
                            .Col(&Student::phone, "phone", Varchar(32), "phone")
                            .Col(&Student::email, "email", Varchar(255).Index(), "email")
                            .Col(&Student::date_of_birth, "date_of_birth", DateTime(), "dateOfBirth")
                            .Col(&Student::gender, "gender", BigInt(), "gender")
                            .Col(&Student::status, "status", Varchar(64), "status")
                            .Col(&Student::location, "location", Varchar(32), "location")
                            .Col(&Student::system_id, "system_id", BigInt(), "systemId")
                            .Col(&Student::system_name, "system_name", Varchar(255), "systemName")
                            .Col(&Student::avatar, "avatar", Varchar(512), "avatar")
                            .Done();
  return t;
}

// There is no Id column. Both columns are marked PrimaryKey, forming one key on the pair, so a
// student is listed in a class at most once; each column is also indexed on its own.
const db::Table<ClassStudent>& ClassStudent::Meta() {
  static const auto t =
      db::Table<ClassStudent>(TableName)
          .Col(&ClassStudent::class_rk_id, "class_rk_id", BigInt().PrimaryKey().Index(), "classRkId")
          .Col(&ClassStudent::student_rk_id, "student_rk_id", BigInt().PrimaryKey().Index(), "studentRkId")
          .Done();
  return t;
}

// period defaults to 1 and is_active to 1 (true), matching the member initializers. The other data
// columns are NOT NULL without a default.
const db::Table<ClassSchedule>& ClassSchedule::Meta() {
  static const auto t =
      db::Table<ClassSchedule>(TableName)
          .Col(&ClassSchedule::id, "id", Id(), "id")
          .Col(&ClassSchedule::class_rk_id, "class_rk_id", BigInt().NotNull().Index(), "classRkId")
          .Col(&ClassSchedule::day_of_week, "day_of_week", BigInt().NotNull(), "dayOfWeek")
          .Col(&ClassSchedule::period, "period", BigInt().NotNull().Default("1"), "period")
          .Col(&ClassSchedule::start_time, "start_time", Varchar(8).NotNull(), "startTime")
          .Col(&ClassSchedule::end_time, "end_time", Varchar(8).NotNull(), "endTime")
          .Col(&ClassSchedule::course_id, "course_id", BigInt().NotNull(), "courseId")
          .Col(&ClassSchedule::course_name, "course_name", Varchar(512).NotNull(), "courseName")
          .Col(&ClassSchedule::is_active, "is_active", Bool().NotNull().Default("1"), "isActive")
          .Done();
  return t;
}

// Unique("uq_class_course", 1) and ("uq_class_course", 2) put class_rk_id first and course_rk_id
// second in one named unique index. The pair must be unique, while either value alone may repeat.
const db::Table<ClassCourse>& ClassCourse::Meta() {
  static const auto t =
      db::Table<ClassCourse>(TableName)
          .Col(&ClassCourse::id, "id", Id(), "id")
          .Col(&ClassCourse::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&ClassCourse::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
          .Col(&ClassCourse::class_rk_id, "class_rk_id", BigInt().NotNull().Unique("uq_class_course", 1), "classRkId")
          .Col(&ClassCourse::course_rk_id, "course_rk_id", BigInt().NotNull().Unique("uq_class_course", 2),
               "courseRkId")
          .Col(&ClassCourse::name, "name", Varchar(512), "name")
          .Col(&ClassCourse::course_code, "course_code", Varchar(128), "courseCode")
          .Done();
  return t;
}

// Keyed by class_rk_id alone, with no Id column, so a class has at most one keywords row; keywords
// uses Text rather than Varchar.
const db::Table<ClassAllowedApp>& ClassAllowedApp::Meta() {
  static const auto t =
      db::Table<ClassAllowedApp>(TableName)
          .Col(&ClassAllowedApp::class_rk_id, "class_rk_id", BigInt().PrimaryKey(), "classRkId")
          .Col(&ClassAllowedApp::keywords, "keywords", Text(), "keywords")
          .Done();
  return t;
}

}  // namespace tolvane::models
