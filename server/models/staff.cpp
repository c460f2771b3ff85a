/*
 * Builds the table descriptions for the staff records declared in the header, each held in a
 * function-local static that is built on the first Meta() call and shared afterwards. Most tables
 * use an Id() column; StaffGitHubAuth is keyed by staff_id and SystemSetting by setting_key
 * instead. The password hash, reset token and encrypted access token columns are Hidden with an
 * empty JSON key. StaffGitHubRepo adds a field through JsonOnly.
 */
#include "models/staff.h"

namespace tolvane::models {

using namespace db::col;
using db::Hidden;
using db::OmitEmpty;

// email is unique, so the database holds at most one account per address; full_name alone may be
// NULL.
const db::Table<StaffAccount>& StaffAccount::Meta() {
  static const auto t =
      db::Table<StaffAccount>(TableName)
          .Col(&StaffAccount::id, "id", Id(), "id")
          .Col(&StaffAccount::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&StaffAccount::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
          .Col(&StaffAccount::email, "email", Varchar(255).NotNull().Unique(), "email")
          .Col(&StaffAccount::password_hash, "password_hash", Varchar(255).NotNull(), "", Hidden)
          .Col(&StaffAccount::full_name, "full_name", Varchar(255), "fullName")
          .Col(&StaffAccount::must_change_password, "must_change_password", Bool().NotNull().Default("1"),
               "mustChangePassword")
          .Col(&StaffAccount::is_active, "is_active", Bool().NotNull().Default("1"), "isActive")
          .Done();
  return t;
}

// domain is unique, giving one row per domain, and is_active is NotNull.
const db::Table<EmailDomain>& EmailDomain::Meta() {
  static const auto t = db::Table<EmailDomain>(TableName)
                            .Col(&EmailDomain::id, "id", Id(), "id")
                            .Col(&EmailDomain::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
                            .Col(&EmailDomain::domain, "domain", Varchar(128).NotNull().Unique(), "domain")
                            .Col(&EmailDomain::is_active, "is_active", Bool().NotNull().Default("1"), "isActive")
                            .Done();
  return t;
}

// staff_id is indexed but not unique, so one account can own several reset tokens, while token
// itself is unique. expires_at is NotNull, while used_at stays NULL until set.
const db::Table<PasswordResetToken>& PasswordResetToken::Meta() {
  static const auto t =
      db::Table<PasswordResetToken>(TableName)
          .Col(&PasswordResetToken::id, "id", Id(), "id")
          .Col(&PasswordResetToken::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&PasswordResetToken::staff_id, "staff_id", BigIntUnsigned().NotNull().Index(), "staffId")
          .Col(&PasswordResetToken::token, "token", Varchar(64).NotNull().Unique(), "", Hidden)
          .Col(&PasswordResetToken::expires_at, "expires_at", DateTime().NotNull(), "expiresAt")
          .Col(&PasswordResetToken::used_at, "used_at", DateTime(), "usedAt", OmitEmpty)
          .Done();
  return t;
}

// idx_chat_thread is a plain composite index on (staff_id, student_rk_id), so one pair holds many
// messages; sender_role fits in 16 characters.
const db::Table<ChatMessage>& ChatMessage::Meta() {
  static const auto t =
      db::Table<ChatMessage>(TableName)
          .Col(&ChatMessage::id, "id", Id(), "id")
          .Col(&ChatMessage::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&ChatMessage::staff_id, "staff_id", BigIntUnsigned().NotNull().Index("idx_chat_thread", 1), "staffId")
          .Col(&ChatMessage::student_rk_id, "student_rk_id", BigInt().NotNull().Index("idx_chat_thread", 2),
               "studentRkId")
          .Col(&ChatMessage::sender_role, "sender_role", Varchar(16).NotNull(), "senderRole")
          .Col(&ChatMessage::body, "body", Text().NotNull(), "body")
          .Col(&ChatMessage::read_at, "read_at", DateTime(), "readAt", OmitEmpty)
          .Done();
  return t;
}

// staff_id is the primary key and is not generated, so each staff member has at most one row and
// the caller supplies the key. connected_at is NotNull without AutoCreate, so it must be set
// before insert. updated_at is AutoUpdate, and there is no created_at.
const db::Table<StaffGitHubAuth>& StaffGitHubAuth::Meta() {
  static const auto t =
      db::Table<StaffGitHubAuth>(TableName)
          .Col(&StaffGitHubAuth::staff_id, "staff_id", BigIntUnsigned().PrimaryKey(), "staffId")
          .Col(&StaffGitHubAuth::github_login, "github_login", Varchar(128).NotNull(), "githubLogin")
          .Col(&StaffGitHubAuth::access_token_enc, "access_token_enc", Text().NotNull(), "", Hidden)
          .Col(&StaffGitHubAuth::scope, "scope", Varchar(255), "scope")
          .Col(&StaffGitHubAuth::connected_at, "connected_at", DateTime().NotNull(), "connectedAt")
          .Col(&StaffGitHubAuth::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
          .Done();
  return t;
}

// staff_id is indexed, not unique, so a staff member may own many repositories. exam_room_id and
// submission_id are nullable and indexed, and optional in the struct.
const db::Table<StaffGitHubRepo>& StaffGitHubRepo::Meta() {
  // JsonOnly gives exam_room_name a JSON key but no column. The publish_mode default is written
  // with its quotes, unlike the numeric defaults elsewhere.
  static const auto t =
      db::Table<StaffGitHubRepo>(TableName)
          .Col(&StaffGitHubRepo::id, "id", Id(), "id")
          .Col(&StaffGitHubRepo::staff_id, "staff_id", BigIntUnsigned().NotNull().Index(), "staffId")
          .Col(&StaffGitHubRepo::owner_login, "owner_login", Varchar(128).NotNull(), "ownerLogin")
          .Col(&StaffGitHubRepo::repo_name, "repo_name", Varchar(128).NotNull(), "repoName")
          .Col(&StaffGitHubRepo::repo_html_url, "repo_html_url", Varchar(512).NotNull(), "repoHtmlUrl")
          .Col(&StaffGitHubRepo::exam_room_id, "exam_room_id", BigIntUnsigned().Index(), "examRoomId", OmitEmpty)
          .JsonOnly(&StaffGitHubRepo::exam_room_name, "examRoomName", OmitEmpty)
          .Col(&StaffGitHubRepo::submission_id, "submission_id", BigIntUnsigned().Index(), "submissionId", OmitEmpty)
          .Col(&StaffGitHubRepo::student_label, "student_label", Varchar(255), "studentLabel", OmitEmpty)
          .Col(&StaffGitHubRepo::publish_mode, "publish_mode", Varchar(16).NotNull().Default("'room'"), "publishMode")
          .Col(&StaffGitHubRepo::created_at, "created_at", DateTime().AutoCreate(), "createdAt")
          .Col(&StaffGitHubRepo::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
          .Done();
  return t;
}

// setting_key is the primary key, so each key has at most one row; setting_value may be NULL and
// there is no created_at.
const db::Table<SystemSetting>& SystemSetting::Meta() {
  static const auto t = db::Table<SystemSetting>(TableName)
                            .Col(&SystemSetting::setting_key, "setting_key", Varchar(128).PrimaryKey(), "settingKey")
                            .Col(&SystemSetting::setting_value, "setting_value", Text(), "settingValue")
                            .Col(&SystemSetting::updated_at, "updated_at", DateTime().AutoUpdate(), "updatedAt")
                            .Done();
  return t;
}

}  // namespace tolvane::models
