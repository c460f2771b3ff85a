/*
 * Serves the staff account endpoints over StaffAccount, PasswordResetToken and EmailDomain rows.
 * Provisioning creates an active account with a random temporary password, stores only its hash
 * and mails the plain password; login checks the hash and issues a token. A forgotten password
 * yields a random code whose SHA-256 digest is stored with an expiry. Reset looks the code up by
 * that digest, sets the new hash and then marks the code used. The own-account and password-change
 * handlers take the staff id that middleware put in the context, and e-mails are compared after
 * normalizeEmail.
 */
#include "handlers/auth.h"

#include <chrono>

#include "auth/auth.h"
#include "handlers/common.h"
#include "http/context.h"
#include "http/json_body.h"
#include "middleware/staff.h"
#include "models/models.h"

namespace tolvane::handlers {
namespace {

using models::EmailDomain;
using models::PasswordResetToken;
using models::StaffAccount;

constexpr const char* kInvalidPayload = "Invalid payload";
constexpr const char* kBadCredentials = "Email hoặc mật khẩu không đúng";
constexpr const char* kLocked = "Tài khoản đã bị khóa";
constexpr const char* kPasswordTooShort = "Mật khẩu mới tối thiểu 8 ký tự";
constexpr const char* kForgotAnswer = "Nếu email tồn tại, mã đặt lại đã được gửi";
// 7200 seconds is the two hours that the reset mail states.
constexpr std::chrono::seconds kResetCodeLifetime{7200};

// This is an exact match, so callers pass the address through normalizeEmail first. A read failure
// throws, and each caller chooses how to answer.
std::optional<StaffAccount> FindByEmail(db::DB& db, const std::string& email) {
  return db::From<StaffAccount>(db).Where("email = ?", {email}).First();
}

std::optional<StaffAccount> FindById(db::DB& db, std::uint64_t id) {
  return db::From<StaffAccount>(db).Where("id = ?", {id}).First();
}

// Reset codes are kept only as their SHA-256 digest: the mailed code itself
// never rests in the database.
std::string ResetCodeDigest(const std::string& code) { return auth::Sha256Hex(code); }

}  // namespace

std::string normalizeEmail(const std::string& email) { return ToLowerASCII(TrimSpace(email)); }

// Never includes the password hash; every answer that shows an account goes through this.
db::ojson staffPublic(const StaffAccount& a) {
  return {{"id", a.id}, {"email", a.email}, {"fullName", a.full_name}, {"mustChangePassword", a.must_change_password}};
}

http::Handler ProvisionStaffHandler(db::DB& db, mail::Config mail) {
  // mail is captured by value, so the handler keeps its own copy of the configuration.
  return [&db, mail](http::Context& ctx) {
    std::string email;
    if (!http::DecodeBody(ctx, {{"email", &email}})) return ctx.Error(400, kInvalidPayload);
    email = normalizeEmail(email);
    // The only shape check is a non-empty text containing '@'; the domain allow-list is checked
    // next.
    if (email.empty() || email.find('@') == std::string::npos) return ctx.Error(400, "Email không hợp lệ");
    if (!auth::IsEmailDomainAllowed(db, email))
      return ctx.Error(403, "Đuôi email không được phép truy cập hệ thống");

    std::optional<StaffAccount> existing;
    try {
      existing = FindByEmail(db, email);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    // An existing active account gets 200 and no new password, so provisioning can never reset an
    // existing password; a locked account gets 403.
    if (existing) {
      if (!existing->is_active) return ctx.Error(403, kLocked);
      return ctx.JSON(200, {{"ok", true}, {"message", "Tài khoản đã tồn tại. Dùng đăng nhập hoặc quên mật khẩu."}});
    }

    // The plain password exists only in this request and in the mail. The row stores its hash and
    // is flagged so that the password must be changed.
    std::string password = auth::RandomPassword(12);
    StaffAccount account;
    account.email = email;
    account.must_change_password = true;
    account.is_active = true;
    try {
      account.password_hash = auth::HashPassword(password);
      // The account is inserted before the mail is sent. If mailing fails, the 502 below reports
      // that the account exists, and the forgot-password flow is then the way in.
      db::Insert(db, account);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }

    try {
      mail.Send(email, "Tolvane — Mật khẩu truy cập",
                "<p>Xin chào,</p><p>Tài khoản Tolvane đã được tạo.</p>\n<p><strong>Email:</strong> " + email +
                    "<br/><strong>Mật khẩu tạm:</strong> " + password +
                    "</p>\n<p>Đăng nhập và đổi mật khẩu ngay lần đầu.</p>");
    } catch (const std::exception& e) {
      return ctx.Error(502, std::string("Tạo tài khoản ok nhưng gửi mail thất bại: ") + e.what());
    }
    ctx.JSON(200, {{"ok", true}, {"message", "Đã gửi mật khẩu tạm tới email của bạn"}});
  };
}

http::Handler LoginStaffHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::string email, password;
    if (!http::DecodeBody(ctx, {{"email", &email}, {"password", &password}})) return ctx.Error(400, kInvalidPayload);
    std::optional<StaffAccount> account;
    try {
      // A read failure counts as an unknown email and answers 401.
      account = FindByEmail(db, normalizeEmail(email));
    } catch (const std::exception&) {
    }
    if (!account) return ctx.Error(401, kBadCredentials);
    // Locked accounts answer 403 before the password is checked.
    if (!account->is_active) return ctx.Error(403, kLocked);
    if (!auth::CheckPassword(account->password_hash, password)) return ctx.Error(401, kBadCredentials);
    std::string token;
    try {
      token = auth::IssueToken(*account);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"token", token},
                   {"mustChangePassword", account->must_change_password},
                   {"staff", staffPublic(*account)}});
  };
}

http::Handler ForgotPasswordHandler(db::DB& db, mail::Config mail) {
  return [&db, mail](http::Context& ctx) {
    std::string email;
    if (!http::DecodeBody(ctx, {{"email", &email}})) return ctx.Error(400, kInvalidPayload);
    email = normalizeEmail(email);
    std::optional<StaffAccount> account;
    try {
      account = FindByEmail(db, email);
    } catch (const std::exception&) {
    }
    // Unknown addresses get the same answer as known ones. is_active is not checked here, so a
    // locked account also receives a code.
    if (!account) return ctx.JSON(200, {{"ok", true}, {"message", kForgotAnswer}});

    // Each request makes a fresh code; earlier unused codes stay valid until they expire.
    std::string code = auth::RandomToken(24);
    PasswordResetToken row;
    row.staff_id = account->id;
    row.token = ResetCodeDigest(code);
    // The expiry is the request time plus kResetCodeLifetime.
    row.expires_at = clock::Now() + kResetCodeLifetime;
    try {
      db::Insert(db, row);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    try {
      mail.Send(email, "Tolvane — Đặt lại mật khẩu",
                "<p>Đặt lại mật khẩu Tolvane.</p>\n<p>Mã đặt lại (hiệu lực 2 giờ): <strong>" + code +
                    "</strong></p>\n<p>Nhập mã này trên màn hình đặt lại mật khẩu.</p>");
    } catch (const std::exception&) {
      // The answer must not tell whether the address has an account.
    }
    ctx.JSON(200, {{"ok", true}, {"message", kForgotAnswer}});
  };
}

http::Handler ResetPasswordHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::string code, new_password;
    if (!http::DecodeBody(ctx, {{"token", &code}, {"newPassword", &new_password}}))
      return ctx.Error(400, kInvalidPayload);
    // size() counts bytes, so a password with fewer than eight characters passes when its UTF-8
    // form is eight bytes or more.
    if (new_password.size() < 8) return ctx.Error(400, kPasswordTooShort);

    std::optional<PasswordResetToken> row;
    try {
      // The submitted code is hashed the same way as when it was stored, so only digests are
      // compared; used and expired rows are excluded.
      row = db::From<PasswordResetToken>(db)
                .Where("token = ? AND used_at IS NULL AND expires_at > ?", {ResetCodeDigest(code), clock::Now()})
                .First();
    } catch (const std::exception&) {
    }
    if (!row) return ctx.Error(400, "Mã không hợp lệ hoặc đã hết hạn");

    std::optional<StaffAccount> account;
    try {
      account = FindById(db, row->staff_id);
    } catch (const std::exception&) {
    }
    if (!account) return ctx.Error(400, "Tài khoản không tồn tại");

    try {
      // Clearing must_change_password ends the forced change for an account provisioned with a
      // temporary password. is_active is left alone, so a locked account stays locked at login.
      account->password_hash = auth::HashPassword(new_password);
      account->must_change_password = false;
      db::Save(db, *account);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    try {
      row->used_at = clock::Now();
      db::Save(db, *row);
    } catch (const std::exception&) {
      // The password is changed; the code stays usable until it expires.
    }
    ctx.JSON(200, {{"ok", true}, {"message", "Đã đặt lại mật khẩu. Vui lòng đăng nhập."}});
  };
}

http::Handler MeStaffHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    // A value of 0 means the middleware put no staff id in the context.
    std::uint64_t staff_id = middleware::StaffIDFromCtx(ctx);
    if (staff_id == 0) return ctx.Error(401, "Unauthorized");
    std::optional<StaffAccount> account;
    try {
      account = FindById(db, staff_id);
    } catch (const std::exception&) {
    }
    if (!account) return ctx.Error(401, "Account not found");
    ctx.JSON(200, {{"staff", staffPublic(*account)}});
  };
}

http::Handler ChangePasswordHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::uint64_t staff_id = middleware::StaffIDFromCtx(ctx);
    if (staff_id == 0) return ctx.Error(401, "Unauthorized");
    std::string old_password, new_password;
    if (!http::DecodeBody(ctx, {{"oldPassword", &old_password}, {"newPassword", &new_password}}))
      return ctx.Error(400, kInvalidPayload);
    // The length is checked before the old password, and it is counted in bytes as in reset.
    if (new_password.size() < 8) return ctx.Error(400, kPasswordTooShort);
    std::optional<StaffAccount> account;
    try {
      account = FindById(db, staff_id);
    } catch (const std::exception&) {
    }
    if (!account) return ctx.Error(401, "Account not found");
    // The current password is required even though the caller already holds a staff id.
    if (!auth::CheckPassword(account->password_hash, old_password))
      return ctx.Error(400, "Mật khẩu hiện tại không đúng");
    try {
      account->password_hash = auth::HashPassword(new_password);
      account->must_change_password = false;
      db::Save(db, *account);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    std::string token;
    try {
      token = auth::IssueToken(*account);
    } catch (const std::exception&) {
      // The password is changed; the answer then carries an empty token.
    }
    ctx.JSON(200, {{"ok", true}, {"token", token}, {"staff", staffPublic(*account)}});
  };
}

http::Handler ListEmailDomainsHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::vector<EmailDomain> rows;
    try {
      // A read failure answers 200 with an empty list.
      rows = db::From<EmailDomain>(db).Order("domain ASC").Find();
    } catch (const std::exception&) {
    }
    ctx.JSON(200, {{"data", db::ToJSON(rows)}});
  };
}

http::Handler AddEmailDomainHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::string domain;
    if (!http::DecodeBody(ctx, {{"domain", &domain}})) return ctx.Error(400, kInvalidPayload);
    // Domains are stored and compared in this trimmed, lower-case form.
    domain = ToLowerASCII(TrimSpace(domain));
    if (domain.empty()) return ctx.Error(400, "domain required");
    try {
      std::optional<EmailDomain> row = db::From<EmailDomain>(db).Where("domain = ?", {domain}).First();
      // An existing domain row is returned unchanged, including its is_active value; only a new
      // row is created active.
      if (!row) {
        row.emplace();
        row->domain = domain;
        row->is_active = true;
        db::Insert(db, *row);
      }
      ctx.JSON(200, {{"ok", true}, {"data", db::ToJSON(*row)}});
    } catch (const std::exception& e) {
      ctx.Error(500, e.what());
    }
  };
}

http::Handler DeleteEmailDomainHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    try {
      // The parameter is only ever a value compared with the id.
      db.Exec("DELETE FROM email_domains WHERE id = ?", {ctx.param("id")});
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    // Answers ok whether or not a row matched the id.
    ctx.JSON(200, {{"ok", true}});
  };
}

http::Handler ListStaffHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    db::ojson data = db::ojson::array();
    try {
      // A read failure answers an empty list. Each account is shown through staffPublic, without
      // its hash.
      for (const auto& a : db::From<StaffAccount>(db).Order("email ASC").Find()) data.push_back(staffPublic(a));
    } catch (const std::exception&) {
    }
    ctx.JSON(200, {{"data", data}});
  };
}

}  // namespace tolvane::handlers
