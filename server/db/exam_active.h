// The exam that is running for a student right now: the question that the
// student status, the application policy and the student exam endpoints ask.
#pragma once

#include <cstdint>
#include <optional>

#include "db/db.h"
#include "models/exams.h"

namespace tolvane::db {

struct ActiveExamInfo {
  models::ExamRoom Room;
  models::ExamRoomStudent Enrollment;       // the student's row in that room
  std::optional<models::ExamPaper> Paper;   // the assigned paper, when one is assigned and readable
};

// The student's enrollment in a published ("ready") room whose window holds
// clock::Now(), both ends included. With several such rooms the one that
// started last wins, and among equal starts the enrollment created first.
// nullopt for a student rkId of 0 or less, when there is none, and when a
// read fails; a paper that cannot be read leaves Paper empty.
std::optional<ActiveExamInfo> FindActiveExamForStudent(Executor& db, std::int64_t studentRkId);

}  // namespace tolvane::db
