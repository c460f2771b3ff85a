// Records of staff: accounts, allowed e-mail domains, reset codes, chat,
// GitHub connections and repositories, and server-wide settings.
//
// Member initializers equal the column defaults (a new account must change
// its password and is active; a new domain is active; a repository is in
// "room" mode); Insert writes every field as it stands in the record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/orm.h"
#include "util/clock.h"

namespace tolvane::models {

// A staff member who may log in. password_hash never appears in JSON.
struct StaffAccount {
  static constexpr const char* TableName = "staff_accounts";
  static const db::Table<StaffAccount>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  Time updated_at{};
  std::string email;
  std::string password_hash;
  std::string full_name;
  bool must_change_password = true;
  bool is_active = true;
};

// An e-mail domain allowed for staff accounts.
struct EmailDomain {
  static constexpr const char* TableName = "email_domains";
  static const db::Table<EmailDomain>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  std::string domain;
  bool is_active = true;
};

// A one-time password reset code. token never appears in JSON.
struct PasswordResetToken {
  static constexpr const char* TableName = "password_reset_tokens";
  static const db::Table<PasswordResetToken>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  std::uint64_t staff_id = 0;
  std::string token;
  Time expires_at{};
  std::optional<Time> used_at;  // JSON omits it when absent
};

// One message of a staff–student chat thread.
struct ChatMessage {
  static constexpr const char* TableName = "chat_messages";
  static const db::Table<ChatMessage>& Meta();

  std::uint64_t id = 0;
  Time created_at{};
  std::uint64_t staff_id = 0;
  std::int64_t student_rk_id = 0;
  std::string sender_role;  // "staff" or "student"
  std::string body;
  std::optional<Time> read_at;  // JSON omits it when absent
};

// The GitHub connection of a staff member, keyed by staff_id (always given
// by the program). access_token_enc never appears in JSON.
struct StaffGitHubAuth {
  static constexpr const char* TableName = "staff_github_auth";
  static const db::Table<StaffGitHubAuth>& Meta();

  std::uint64_t staff_id = 0;
  std::string github_login;
  std::string access_token_enc;
  std::string scope;
  Time connected_at{};
  Time updated_at{};
};

// A repository created or used for a staff member. exam_room_name is not
// stored: handlers fill it in for answers (JSON omits it when empty).
struct StaffGitHubRepo {
  static constexpr const char* TableName = "staff_github_repos";
  static const db::Table<StaffGitHubRepo>& Meta();

  std::uint64_t id = 0;
  std::uint64_t staff_id = 0;
  std::string owner_login;
  std::string repo_name;
  std::string repo_html_url;
  std::optional<std::uint64_t> exam_room_id;  // JSON omits it when absent
  std::string exam_room_name;                 // JSON only
  std::optional<std::uint64_t> submission_id;  // JSON omits it when absent
  std::string student_label;                   // JSON omits it when empty
  std::string publish_mode = "room";           // "room" or "student"
  Time created_at{};
  Time updated_at{};
};

// A server-wide key/value setting ("QLDT_TOKEN" holds the saved token).
struct SystemSetting {
  static constexpr const char* TableName = "system_settings";
  static const db::Table<SystemSetting>& Meta();

  std::string setting_key;
  std::string setting_value;
  Time updated_at{};
};

}  // namespace tolvane::models
