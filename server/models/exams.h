// Records of exams: rooms, paper packages and their extra files, the roster
// with assignment and delivery, and submissions.
//
// Member initializers equal the column defaults (a new room is a "draft" on
// branch "main"); Insert writes every field as it stands in the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/orm.h"
#include "util/clock.h"

namespace tolvane::models {

// An exam room. status is the stored lifecycle status: "draft", "ready",
// "ended" or "cancelled".
struct ExamRoom {
  static constexpr const char* TableName = "exam_rooms";
  static const db::Table<ExamRoom>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::string name;
  Time start_time{};
  Time end_time{};
  std::string allowed_apps;
  std::string quiz_url;
  std::string git_repo_url;
  std::string git_branch = "main";
  std::string git_publish_url;  // JSON omits it when empty
  std::string status = "draft";
};

// A paper (PDF package) of a room.
struct ExamPaper {
  static constexpr const char* TableName = "exam_papers";
  static const db::Table<ExamPaper>& Meta();

  std::uint64_t id = 0;
  std::uint64_t exam_room_id = 0;
  std::string title;
  std::string pdf_path;
  std::int64_t sort_order = 0;
};

// An extra file attached to a paper.
struct ExamPaperResource {
  static constexpr const char* TableName = "exam_paper_resources";
  static const db::Table<ExamPaperResource>& Meta();

  std::uint64_t id = 0;
  std::uint64_t exam_paper_id = 0;
  std::string file_path;
  std::string file_name;
};

// A student enrolled in a room, unique on (exam_room_id, student_rk_id). The
// paper and delivery fields stay absent (and out of JSON) until assigned.
struct ExamRoomStudent {
  static constexpr const char* TableName = "exam_room_students";
  static const db::Table<ExamRoomStudent>& Meta();

  std::uint64_t id = 0;
  std::uint64_t exam_room_id = 0;
  std::int64_t student_rk_id = 0;
  std::optional<std::uint64_t> assigned_paper_id;
  std::optional<Time> paper_sent_at;
  std::optional<Time> paper_scheduled_at;
};

// Uploaded exam work.
struct ExamSubmission {
  static constexpr const char* TableName = "exam_submissions";
  static const db::Table<ExamSubmission>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  std::uint64_t exam_room_id = 0;
  std::int64_t student_rk_id = 0;
  std::string file_path;
  std::string file_name;
  std::string git_repo_url;     // JSON omits it when empty
  std::string git_publish_url;  // JSON omits it when empty
};

}  // namespace tolvane::models
