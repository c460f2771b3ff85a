/*
 * Gathers every record's schema into one list in a fixed order.
 */
#include "models/models.h"

namespace tolvane::models {

// Built once, on the first call. Each entry points at the schema inside a record's static Meta()
// table, so the pointers stay valid for the whole run. A record's table is part of this list only
// once it is added here, and 27 are listed.
const std::vector<const db::TableSchema*>& AllTables() {
  static const std::vector<const db::TableSchema*> tables = {
      &Class::Meta().schema(),
      &Student::Meta().schema(),
      &ClassStudent::Meta().schema(),
      &ClassSchedule::Meta().schema(),
      &ClassCourse::Meta().schema(),
      &ClassAllowedApp::Meta().schema(),
      &AppPoolEntry::Meta().schema(),
      &AppTemplate::Meta().schema(),
      &WifiPoolEntry::Meta().schema(),
      &AcceptedWifi::Meta().schema(),
      &StudentSession::Meta().schema(),
      &AttendanceResult::Meta().schema(),
      &StaffAccount::Meta().schema(),
      &EmailDomain::Meta().schema(),
      &PasswordResetToken::Meta().schema(),
      &ChatMessage::Meta().schema(),
      &ExamRoom::Meta().schema(),
      &ExamPaper::Meta().schema(),
      &ExamPaperResource::Meta().schema(),
      &ExamRoomStudent::Meta().schema(),
      &ExamSubmission::Meta().schema(),
      &StaffGitHubAuth::Meta().schema(),
      &StaffGitHubRepo::Meta().schema(),
      &SystemSetting::Meta().schema(),
      &GuideLink::Meta().schema(),
      &AppDownload::Meta().schema(),
      &AppGuide::Meta().schema(),
  };
  return tables;
}

}  // namespace tolvane::models
