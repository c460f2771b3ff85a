/*
 * Declares the five exam tables. Ids that point at another table's uint64 id use BigIntUnsigned to
 * match that member type, while student rk ids stay signed BigInt. Columns marked OmitEmpty are
 * left out of a row's JSON when empty or absent.
 */
#include "models/exams.h"

namespace tolvane::models {

using namespace db::col;
using db::OmitEmpty;

// The 'main' and 'draft' defaults carry SQL quotes because they are string literals, unlike
// numeric defaults. start_time, end_time and status are indexed, and only git_publish_url is
// omitted from JSON when empty.
const db::Table<ExamRoom>& ExamRoom::Meta() {
  static const auto t =
      db::Table<ExamRoom>(TableName)
          .Col(&ExamRoom::id, "id", Id(), "id")
          .Col(&ExamRoom::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&ExamRoom::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
          .Col(&ExamRoom::name, "name", Varchar(255).NotNull(), "name")
          .Col(&ExamRoom::start_time, "start_time", DateTime().NotNull().Index(), "startTime")
          .Col(&ExamRoom::end_time, "end_time", DateTime().NotNull().Index(), "endTime")
          .Col(&ExamRoom::allowed_apps, "allowed_apps", Text(), "allowedApps")
          .Col(&ExamRoom::quiz_url, "quiz_url", Varchar(1024), "quizUrl")
          .Col(&ExamRoom::git_repo_url, "git_repo_url", Varchar(512), "gitRepoUrl")
          .Col(&ExamRoom::git_branch, "git_branch", Varchar(64).Default("'main'"), "gitBranch")
          .Col(&ExamRoom::git_publish_url, "git_publish_url", Varchar(1024), "gitPublishUrl", OmitEmpty)
          .Col(&ExamRoom::status, "status", Varchar(16).NotNull().Default("'draft'").Index(), "status")
          .Done();
  return t;
}

// sort_order defaults to 0, like the member initializer. Papers are found through the index on
// exam_room_id.
const db::Table<ExamPaper>& ExamPaper::Meta() {
  static const auto t =
      db::Table<ExamPaper>(TableName)
          .Col(&ExamPaper::id, "id", Id(), "id")
          .Col(&ExamPaper::exam_room_id, "exam_room_id", BigIntUnsigned().NotNull().Index(), "examRoomId")
          .Col(&ExamPaper::title, "title", Varchar(128).NotNull(), "title")
          .Col(&ExamPaper::pdf_path, "pdf_path", Varchar(512).NotNull(), "pdfPath")
          .Col(&ExamPaper::sort_order, "sort_order", BigInt().Default("0"), "sortOrder")
          .Done();
  return t;
}

const db::Table<ExamPaperResource>& ExamPaperResource::Meta() {
  static const auto t =
      db::Table<ExamPaperResource>(TableName)
          .Col(&ExamPaperResource::id, "id", Id(), "id")
          .Col(&ExamPaperResource::exam_paper_id, "exam_paper_id", BigIntUnsigned().NotNull().Index(), "examPaperId")
          .Col(&ExamPaperResource::file_path, "file_path", Varchar(512).NotNull(), "filePath")
          .Col(&ExamPaperResource::file_name, "file_name", Varchar(255).NotNull(), "fileName")
          .Done();
  return t;
}

// exam_room_id (position 1) and student_rk_id (position 2) share the unique index
// idx_exam_room_student, so a student is enrolled in a room at most once. The three optional
// assignment fields stay out of JSON while unset.
const db::Table<ExamRoomStudent>& ExamRoomStudent::Meta() {
  static const auto t =
      db::Table<ExamRoomStudent>(TableName)
          .Col(&ExamRoomStudent::id, "id", Id(), "id")
          .Col(&ExamRoomStudent::exam_room_id, "exam_room_id",
               BigIntUnsigned().NotNull().Unique("idx_exam_room_student", 1), "examRoomId")
          .Col(&ExamRoomStudent::student_rk_id, "student_rk_id", BigInt().NotNull().Unique("idx_exam_room_student", 2),
               "studentRkId")
          .Col(&ExamRoomStudent::assigned_paper_id, "assigned_paper_id", BigIntUnsigned().Index(), "assignedPaperId",
               OmitEmpty)
          .Col(&ExamRoomStudent::paper_sent_at, "paper_sent_at", DateTime(), "paperSentAt", OmitEmpty)
          .Col(&ExamRoomStudent::paper_scheduled_at, "paper_scheduled_at", DateTime().Index(), "paperScheduledAt",
               OmitEmpty)
          .Done();
  return t;
}

// There is no unique index on room and student, so one student may have several submissions, found
// through the separate room and student indexes.
const db::Table<ExamSubmission>& ExamSubmission::Meta() {
  static const auto t =
      db::Table<ExamSubmission>(TableName)
          .Col(&ExamSubmission::id, "id", Id(), "id")
          .Col(&ExamSubmission::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&ExamSubmission::exam_room_id, "exam_room_id", BigIntUnsigned().NotNull().Index(), "examRoomId")
          .Col(&ExamSubmission::student_rk_id, "student_rk_id", BigInt().NotNull().Index(), "studentRkId")
          .Col(&ExamSubmission::file_path, "file_path", Varchar(512).NotNull(), "filePath")
          .Col(&ExamSubmission::file_name, "file_name", Varchar(255).NotNull(), "fileName")
          .Col(&ExamSubmission::git_repo_url, "git_repo_url", Varchar(512), "gitRepoUrl", OmitEmpty)
          .Col(&ExamSubmission::git_publish_url, "git_publish_url", Varchar(1024), "gitPublishUrl", OmitEmpty)
          .Done();
  return t;
}

}  // namespace tolvane::models
