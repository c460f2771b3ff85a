// Staff accounts: self-provisioning with a mailed temporary password, login,
// the own account, password change, forgotten-password reset codes, the
// e-mail domain allow-list and the staff list.
#pragma once

#include <string>

#include "db/orm.h"
#include "http/router.h"
#include "mail/mail.h"

namespace tolvane::models {
struct StaffAccount;
}

namespace tolvane::handlers {

http::Handler ProvisionStaffHandler(db::DB& db, mail::Config mail);
http::Handler LoginStaffHandler(db::DB& db);
http::Handler ForgotPasswordHandler(db::DB& db, mail::Config mail);
http::Handler ResetPasswordHandler(db::DB& db);
http::Handler MeStaffHandler(db::DB& db);
http::Handler ChangePasswordHandler(db::DB& db);
http::Handler ListEmailDomainsHandler(db::DB& db);
http::Handler AddEmailDomainHandler(db::DB& db);
http::Handler DeleteEmailDomainHandler(db::DB& db);
http::Handler ListStaffHandler(db::DB& db);

// The public form of an account: "id", "email", "fullName", "mustChangePassword".
db::ojson staffPublic(const models::StaffAccount& account);
// Trimmed and lower-cased.
std::string normalizeEmail(const std::string& email);

}  // namespace tolvane::handlers
