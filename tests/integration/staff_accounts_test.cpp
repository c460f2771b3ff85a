// The staff guard, staff accounts and the mail they send, over real HTTP
// against the test database and a fake SMTP server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

#include "auth/auth.h"
#include "db/orm.h"
#include "models/models.h"
#include "support/fake_smtp.h"
#include "support/test_db.h"
#include "support/test_server.h"
#include "util/clock.h"

namespace tolvane {
namespace {

using models::StaffAccount;
using testsupport::HeaderList;
using testsupport::TestServer;

// The fake SMTP server is a member, so it is already listening when SetUp reads its port. Each
// test builds its own TestServer after the environment is set.
class StaffTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    ::setenv("JWT_SECRET", "staff-test-secret", 1);
    ::setenv("SUPER_ADMIN_EMAIL", "admin@school.edu.vn", 1);
    ::setenv("MAIL_HOST", "127.0.0.1", 1);
    ::setenv("MAIL_PORT", std::to_string(smtp_.port()).c_str(), 1);
    ::setenv("MAIL_AUTH_USER", "robot@school.edu.vn", 1);
    ::setenv("MAIL_AUTH_PASS", "robot-pass", 1);
  }
  void TearDown() override {
    for (const char* k : {"JWT_SECRET", "SUPER_ADMIN_EMAIL", "MAIL_HOST", "MAIL_PORT", "MAIL_AUTH_USER", "MAIL_AUTH_PASS"})
      ::unsetenv(k);
    // Tests move or freeze the clock; resetting it here keeps the next test on real time.
    clock::ResetForTesting();
  }

  // The returned copy is what BearerFor signs, so its id must match the stored row for guarded
  // calls to find the account.
  StaffAccount CreateAccount(const std::string& email, const std::string& password, bool active = true) {
    StaffAccount a;
    a.email = email;
    a.password_hash = auth::HashPassword(password);
    a.is_active = active;
    db::Insert(Db(), a);
    return a;
  }
  static HeaderList Bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
  static HeaderList BearerFor(const StaffAccount& a) { return Bearer(auth::IssueToken(a)); }

  // The value after "label" in the last mail's body, up to the next tag.
  std::string FromLastMail(const std::string& label) {
    // Returns "" if there is no mail or the label is absent. Otherwise it returns the text after
    // the label up to the next '<'; if there is none, find gives npos and substr runs to the end.
    // For example, "<strong>abc</strong>" with the label "<strong>" yields "abc".
    auto mails = smtp_.mails();
    if (mails.empty()) return "";
    const std::string& d = mails.back().data;
    size_t at = d.find(label);
    if (at == std::string::npos) return "";
    at += label.size();
    return d.substr(at, d.find('<', at) - at);
  }

  testsupport::FakeSmtpServer smtp_;
};

// A JSON body and content type are sent, so any rejection can only come from the missing token.
TEST_F(StaffTest, EveryStaffRouteNeedsAToken) {
  TestServer server;
  const std::pair<const char*, const char*> routes[] = {
      {"GET", "/api/auth/me"},
      {"POST", "/api/auth/change-password"},
      {"GET", "/api/auth/github/authorize"},
      {"GET", "/api/auth/github/status"},
      {"GET", "/api/auth/github/repos"},
      {"POST", "/api/auth/github/repos/bulk-delete"},
      {"DELETE", "/api/auth/github"},
      {"GET", "/api/stats"},
      {"GET", "/api/classes"},
      {"GET", "/api/classes/schedules"},
      {"GET", "/api/classes/12"},
      {"PATCH", "/api/classes/12/studying"},
      {"GET", "/api/classes/12/students"},
      {"GET", "/api/students"},
      {"POST", "/api/sync/classes/start"},
      {"GET", "/api/sync/classes/status"},
      {"POST", "/api/sync/students/start"},
      {"GET", "/api/sync/students/status"},
      {"GET", "/api/classes/12/schedule"},
      {"POST", "/api/classes/12/schedule"},
      {"DELETE", "/api/classes/12/schedule"},
      {"POST", "/api/classes/12/allowed-apps"},
      {"GET", "/api/app-pool"},
      {"GET", "/api/app-templates"},
      {"POST", "/api/app-templates"},
      {"PATCH", "/api/app-templates/7"},
      {"DELETE", "/api/app-templates/7"},
      {"GET", "/api/wifi-pool"},
      {"GET", "/api/network/accepted-wifis"},
      {"POST", "/api/network/accepted-wifis"},
      {"POST", "/api/network/accepted-wifis/add"},
      {"DELETE", "/api/network/accepted-wifis/7"},
      {"GET", "/api/classes/12/session-logs"},
      {"GET", "/api/classes/12/online-students"},
      {"GET", "/api/classes/12/schedule-conflicts"},
      {"GET", "/api/classes/12/courses"},
      {"POST", "/api/classes/12/schedule/apply-template"},
      {"GET", "/api/classes/12/attendance"},
      {"GET", "/api/classes/12/attendance/shifts"},
      {"PUT", "/api/classes/12/attendance/status"},
      {"PUT", "/api/classes/12/attendance/bulk-status"},
      {"POST", "/api/classes/12/attendance/push-qldt"},
      {"GET", "/api/chat/students"},
      {"GET", "/api/chat/conversations"},
      {"GET", "/api/chat/messages/99"},
      {"POST", "/api/chat/messages"},
      {"GET", "/api/admin/email-domains"},
      {"POST", "/api/admin/email-domains"},
      {"DELETE", "/api/admin/email-domains/7"},
      {"GET", "/api/admin/staff"},
      {"GET", "/api/qldt-token"},
      {"POST", "/api/qldt-token"},
      {"GET", "/api/exam-rooms"},
      {"POST", "/api/exam-rooms"},
      {"GET", "/api/exam-rooms/search-students"},
      {"GET", "/api/exam-rooms/7"},
      {"GET", "/api/exam-rooms/7/online-students"},
      {"PATCH", "/api/exam-rooms/7"},
      {"DELETE", "/api/exam-rooms/7"},
      {"POST", "/api/exam-rooms/7/students"},
      {"DELETE", "/api/exam-rooms/7/students/99"},
      {"POST", "/api/exam-rooms/7/papers"},
      {"POST", "/api/exam-rooms/7/papers/3/resources"},
      {"DELETE", "/api/exam-rooms/7/papers/3"},
      {"GET", "/api/exam-rooms/7/papers/3/view"},
      {"GET", "/api/exam-rooms/7/papers/3/resources/4/view"},
      {"GET", "/api/exam-rooms/7/papers/3/download"},
      {"POST", "/api/exam-rooms/7/publish"},
      {"POST", "/api/exam-rooms/7/unpublish"},
      {"POST", "/api/exam-rooms/7/cancel"},
      {"POST", "/api/exam-rooms/7/assign-random"},
      {"POST", "/api/exam-rooms/7/send-papers"},
      {"GET", "/api/exam-rooms/7/submissions"},
      {"GET", "/api/exam-rooms/7/submissions/download-all"},
      {"POST", "/api/exam-rooms/7/submissions/publish-git"},
      {"POST", "/api/exam-rooms/7/submissions/publish-git-students"},
      {"PATCH", "/api/exam-rooms/7/git-settings"},
      {"GET", "/api/exam-rooms/7/submissions/5/download"},
      {"GET", "/api/guide-links"},
      {"POST", "/api/guide-links"},
      {"PUT", "/api/guide-links/7"},
      {"DELETE", "/api/guide-links/7"},
      {"GET", "/api/app-downloads"},
      {"POST", "/api/app-downloads"},
      {"PUT", "/api/app-downloads/7"},
      {"DELETE", "/api/app-downloads/7"},
      {"GET", "/api/app-guides"},
      {"POST", "/api/app-guides"},
      {"PUT", "/api/app-guides/7"},
      {"DELETE", "/api/app-guides/7"},
  };
  for (const auto& [method, path] : routes) {
    auto r = server.client().Request(method, path, "{}", {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 401) << method << " " << path;
    EXPECT_EQ(r.body, R"({"error":"Unauthorized"})") << method << " " << path;
  }
}

// A lowercase "bearer" counts as no token at all. "Bearer" followed by only spaces, or by a
// malformed token, is an invalid token. Spaces around a good token are tolerated.
TEST_F(StaffTest, GuardReadsOnlyAProperBearerToken) {
  TestServer server;
  StaffAccount a = CreateAccount("gv@school.edu.vn", "password1");
  auto& c = server.client();
  struct {
    HeaderList headers;
    int status;
    const char* body;
  } cases[] = {
      {{}, 401, R"({"error":"Unauthorized"})"},
      {{{"Authorization", "bearer " + auth::IssueToken(a)}}, 401, R"({"error":"Unauthorized"})"},
      {{{"Authorization", "Bearer    "}}, 401, R"({"error":"Invalid or expired token"})"},
      {{{"Authorization", "Bearer not.a.token"}}, 401, R"({"error":"Invalid or expired token"})"},
      {{{"Authorization", "Bearer  " + auth::IssueToken(a) + "  "}}, 200, nullptr},
  };
  for (const auto& tc : cases) {
    auto r = c.Get("/api/auth/me", tc.headers);
    EXPECT_EQ(r.status, tc.status);
    if (tc.body) {
      EXPECT_EQ(r.body, tc.body);
    }
  }
  // A public route never meets the guard; a public path with another method does.
  EXPECT_EQ(c.Get("/api/health", Bearer("garbage")).status, 200);
  // Login is public only for POST; a GET on the same path meets the guard.
  EXPECT_EQ(c.Get("/api/auth/login").status, 401);
  // An /api path without a route: 401 without a token, plain 404 with one.
  EXPECT_EQ(c.Get("/api/no/such/route").status, 401);
  // With a valid token an unknown /api path gets a plain 404, not a JSON body.
  auto nf = c.Get("/api/no/such/route", BearerFor(a));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.header("Content-Type").find("application/json"), std::string::npos);
  // A token signed with another secret, or after its expiry second, is refused.
  std::string token = auth::IssueToken(a);
  ::setenv("JWT_SECRET", "another-secret", 1);
  // The secret is changed after signing, so the check fails; the secret is restored before the
  // expiry check below.
  EXPECT_EQ(c.Get("/api/auth/me", Bearer(token)).status, 401);
  ::setenv("JWT_SECRET", "staff-test-secret", 1);
  // One second past the token's lifetime moves it outside its validity.
  clock::AdvanceForTesting(std::chrono::seconds(auth::kTokenLifetimeSeconds + 1));
  EXPECT_EQ(c.Get("/api/auth/me", Bearer(token)).body, R"({"error":"Invalid or expired token"})");
}

TEST_F(StaffTest, ProvisionMailsATemporaryPasswordThatLogsIn) {
  TestServer server;
  auto& c = server.client();
  // Spaces around the address and mixed case must come out as the lowercased, trimmed address seen
  // in the stored row and the recipient.
  auto r = c.PostJSON("/api/auth/provision", {{"email", "  Co.Giao@School.EDU.vn "}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"ok":true,"message":"Đã gửi mật khẩu tạm tới email của bạn"})");

  auto rows = db::From<StaffAccount>(Db()).Find();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].email, "co.giao@school.edu.vn");
  EXPECT_TRUE(rows[0].must_change_password);
  EXPECT_TRUE(rows[0].is_active);

  auto mails = smtp_.mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to.at(0), "<co.giao@school.edu.vn>");
  EXPECT_NE(mails[0].data.find("Subject: Tolvane — Mật khẩu truy cập\r\n"), std::string::npos);
  std::string password = FromLastMail("<strong>Mật khẩu tạm:</strong> ");
  // The temporary password read from the mail must be 12 lowercase hex digits.
  EXPECT_TRUE(std::regex_match(password, std::regex("[0-9a-f]{12}"))) << password;

  // Login also matches the address case-insensitively.
  auto login = c.PostJSON("/api/auth/login", {{"email", "CO.GIAO@school.edu.vn"}, {"password", password}});
  ASSERT_EQ(login.status, 200) << login.body;
  auto j = login.json();
  EXPECT_EQ(j["mustChangePassword"], true);
  EXPECT_EQ(j["staff"], nlohmann::json({{"id", rows[0].id},
                                        {"email", "co.giao@school.edu.vn"},
                                        {"fullName", ""},
                                        {"mustChangePassword", true}}));
  // The issued token names the id of the row that provisioning created.
  EXPECT_EQ(auth::ParseToken(j["token"].get<std::string>()).staffId, rows[0].id);

  // Asking again for an active account changes nothing and sends nothing.
  r = c.PostJSON("/api/auth/provision", {{"email", "co.giao@school.edu.vn"}});
  // The account exists and is active, so no new password is mailed.
  EXPECT_EQ(r.body, R"({"ok":true,"message":"Tài khoản đã tồn tại. Dùng đăng nhập hoặc quên mật khẩu."})");
  EXPECT_EQ(smtp_.mails().size(), 1u);
}

TEST_F(StaffTest, ProvisionRefusals) {
  TestServer server;
  auto& c = server.client();
  CreateAccount("locked@school.edu.vn", "password1", /*active=*/false);
  struct {
    nlohmann::json body;
    int status;
    const char* error;
  } cases[] = {
      {{{"email", ""}}, 400, "Email không hợp lệ"},
      {{{"email", "no-at-sign"}}, 400, "Email không hợp lệ"},
      {{{"email", 42}}, 400, "Invalid payload"},
      {{{"email", "a@b@c"}}, 403, "Đuôi email không được phép truy cập hệ thống"},
      {{{"email", "x@"}}, 403, "Đuôi email không được phép truy cập hệ thống"},
      {{{"email", "Locked@School.edu.vn"}}, 403, "Tài khoản đã bị khóa"},
  };
  for (const auto& tc : cases) {
    auto r = c.PostJSON("/api/auth/provision", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.json()["error"], tc.error) << tc.body;
  }
  // A body that is not JSON is refused with 400.
  EXPECT_EQ(c.Request("POST", "/api/auth/provision", "not json", {{"Content-Type", "application/json"}}).status, 400);

  // With an active allow-list only its domains may register.
  testsupport::HttpResponse add;
  StaffAccount admin = CreateAccount("admin@school.edu.vn", "password1");
  // An active domain entry turns on the allow-list for provisioning.
  add = c.PostJSON("/api/admin/email-domains", {{"domain", "school.edu.vn"}}, BearerFor(admin));
  ASSERT_EQ(add.status, 200);
  auto r = c.PostJSON("/api/auth/provision", {{"email", "someone@gmail.com"}});
  EXPECT_EQ(r.status, 403);
  // A subdomain of an allowed domain is still refused, so matching is on the whole domain.
  r = c.PostJSON("/api/auth/provision", {{"email", "someone@sub.school.edu.vn"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(smtp_.mails().size(), 0u);
  // Only the locked account and the admin exist; no refused request created an account or sent
  // mail.
  EXPECT_EQ(db::From<StaffAccount>(Db()).Count(), 2);
}

TEST_F(StaffTest, ProvisionWithoutMailKeepsTheAccountAndAnswers502) {
  ::unsetenv("MAIL_PORT");
  TestServer server;
  auto r = server.client().PostJSON("/api/auth/provision", {{"email", "new@school.edu.vn"}});
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.json()["error"],
            "Tạo tài khoản ok nhưng gửi mail thất bại: mail chưa cấu hình (MAIL_HOST, MAIL_AUTH_USER, MAIL_AUTH_PASS)");
  EXPECT_EQ(db::From<StaffAccount>(Db()).Where("email = ?", {"new@school.edu.vn"}).Count(), 1);
  EXPECT_EQ(smtp_.connections(), 0);
}

TEST_F(StaffTest, ConcurrentProvisioningsLeaveOneAccount) {
  TestServer server;
  std::vector<std::thread> threads;
  std::vector<int> statuses(8);
  // Each thread uses its own client and writes only its own slot in statuses, so no slot is shared
  // between threads.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      testsupport::HttpClient c(server.port());
      statuses[i] = c.PostJSON("/api/auth/provision", {{"email", "race@school.edu.vn"}}).status;
    });
  for (auto& t : threads) t.join();
  // Eight concurrent requests for one address leave a single row.
  EXPECT_EQ(db::From<StaffAccount>(Db()).Count(), 1);
  // The losers of the race on the unique address answer 500 or find the
  // account already there; exactly one password is mailed.
  for (int s : statuses) EXPECT_TRUE(s == 200 || s == 500) << s;
  EXPECT_EQ(smtp_.mails().size(), 1u);
}

// An unknown address and a wrong password give the same error. A locked account gets 403 whatever
// password is sent.
TEST_F(StaffTest, LoginRules) {
  TestServer server;
  auto& c = server.client();
  CreateAccount("gv@school.edu.vn", "password1");
  CreateAccount("locked@school.edu.vn", "password1", /*active=*/false);
  struct {
    const char* email;
    const char* password;
    int status;
    const char* error;
  } cases[] = {
      {"gv@school.edu.vn", "wrong-password", 401, "Email hoặc mật khẩu không đúng"},
      {"nobody@school.edu.vn", "password1", 401, "Email hoặc mật khẩu không đúng"},
      {"locked@school.edu.vn", "password1", 403, "Tài khoản đã bị khóa"},
      {"locked@school.edu.vn", "wrong-password", 403, "Tài khoản đã bị khóa"},
  };
  for (const auto& tc : cases) {
    auto r = c.PostJSON("/api/auth/login", {{"email", tc.email}, {"password", tc.password}});
    EXPECT_EQ(r.status, tc.status) << tc.email;
    EXPECT_EQ(r.json()["error"], tc.error);
  }
  // A numeric password is a payload error, not a wrong password.
  EXPECT_EQ(c.PostJSON("/api/auth/login", {{"email", "gv@school.edu.vn"}, {"password", 12345678}}).json()["error"],
            "Invalid payload");
  EXPECT_EQ(c.PostJSON("/api/auth/login", {{"email", " GV@school.edu.vn"}, {"password", "password1"}}).status, 200);
  // Without a signing secret no token can be issued.
  ::unsetenv("JWT_SECRET");
  // Without JWT_SECRET, valid credentials still fail with 500.
  EXPECT_EQ(c.PostJSON("/api/auth/login", {{"email", "gv@school.edu.vn"}, {"password", "password1"}}).status, 500);
}

TEST_F(StaffTest, MeAndChangePassword) {
  TestServer server;
  auto& c = server.client();
  StaffAccount a = CreateAccount("gv@school.edu.vn", "password1");
  auto me = c.Get("/api/auth/me", BearerFor(a));
  ASSERT_EQ(me.status, 200);
  // The staff object carries four fields.
  EXPECT_EQ(me.json()["staff"].size(), 4u);

  struct {
    nlohmann::json body;
    int status;
    const char* error;
  } cases[] = {
      {{{"oldPassword", "password1"}, {"newPassword", "1234567"}}, 400, "Mật khẩu mới tối thiểu 8 ký tự"},
      {{{"oldPassword", "nope"}, {"newPassword", "12345678"}}, 400, "Mật khẩu hiện tại không đúng"},
      {{{"oldPassword", "password1"}, {"newPassword", 12345678}}, 400, "Invalid payload"},
  };
  for (const auto& tc : cases) {
    auto r = c.PostJSON("/api/auth/change-password", tc.body, BearerFor(a));
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.json()["error"], tc.error);
  }
  // Three Vietnamese letters of three bytes each are nine bytes: long enough.
  auto ok = c.PostJSON("/api/auth/change-password", {{"oldPassword", "password1"}, {"newPassword", "ệệệ"}}, BearerFor(a));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.json()["ok"], true);
  // Changing the password clears mustChangePassword, and the fresh token returned is accepted by
  // /me.
  EXPECT_EQ(ok.json()["staff"]["mustChangePassword"], false);
  EXPECT_EQ(c.Get("/api/auth/me", Bearer(ok.json()["token"].get<std::string>())).status, 200);
  EXPECT_EQ(c.PostJSON("/api/auth/login", {{"email", "gv@school.edu.vn"}, {"password", "ệệệ"}}).status, 200);

  // A token of an account that no longer exists.
  StaffAccount ghost;
  ghost.id = 999999;
  ghost.email = "ghost@school.edu.vn";
  // The token is well formed, but id 999999 has no row.
  EXPECT_EQ(c.Get("/api/auth/me", BearerFor(ghost)).body, R"({"error":"Account not found"})");
}

TEST_F(StaffTest, ForgottenPasswordCodeWorksOnceAndExpires) {
  TestServer server;
  auto& c = server.client();
  CreateAccount("gv@school.edu.vn", "password1");
  // Known and unknown addresses get the identical answer; only the known one produces a mail.
  const char* answer = R"({"ok":true,"message":"Nếu email tồn tại, mã đặt lại đã được gửi"})";
  auto unknown = c.PostJSON("/api/auth/forgot-password", {{"email", "nobody@school.edu.vn"}});
  auto known = c.PostJSON("/api/auth/forgot-password", {{"email", " GV@school.edu.vn "}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, answer);
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body, answer);
  ASSERT_EQ(smtp_.mails().size(), 1u);
  std::string code = FromLastMail("<strong>");
  // The reset code must be 48 lowercase hex digits.
  ASSERT_TRUE(std::regex_match(code, std::regex("[0-9a-f]{48}"))) << code;

  // Only the code's digest rests in the database.
  auto stored = db::From<models::PasswordResetToken>(Db()).Find();
  ASSERT_EQ(stored.size(), 1u);
  // Only the SHA-256 hex digest of the code is stored, not the code itself.
  EXPECT_EQ(stored[0].token, auth::Sha256Hex(code));

  // The short password is refused before the code is used up, since the next request with the same
  // code succeeds.
  EXPECT_EQ(c.PostJSON("/api/auth/reset-password", {{"token", code}, {"newPassword", "short"}}).json()["error"],
            "Mật khẩu mới tối thiểu 8 ký tự");
  auto reset = c.PostJSON("/api/auth/reset-password", {{"token", code}, {"newPassword", "brand-new-pass"}});
  EXPECT_EQ(reset.body, R"({"ok":true,"message":"Đã đặt lại mật khẩu. Vui lòng đăng nhập."})");
  // A code works only once.
  auto again = c.PostJSON("/api/auth/reset-password", {{"token", code}, {"newPassword", "other-new-pass"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "Mã không hợp lệ hoặc đã hết hạn");
  auto login = c.PostJSON("/api/auth/login", {{"email", "gv@school.edu.vn"}, {"password", "brand-new-pass"}});
  EXPECT_EQ(login.status, 200);
  EXPECT_EQ(login.json()["mustChangePassword"], false);

  // A second code, used two hours after it was issued, is expired.
  clock::SetForTesting(clock::Now());
  c.PostJSON("/api/auth/forgot-password", {{"email", "gv@school.edu.vn"}});
  std::string late = FromLastMail("<strong>");
  clock::AdvanceForTesting(std::chrono::hours(2));
  // Two hours after issue, the second code is refused.
  EXPECT_EQ(c.PostJSON("/api/auth/reset-password", {{"token", late}, {"newPassword", "later-pass-1"}}).status, 400);
}

TEST_F(StaffTest, EmailDomainsAndStaffList) {
  TestServer server;
  auto& c = server.client();
  StaffAccount b = CreateAccount("b@school.edu.vn", "password1");
  CreateAccount("a@school.edu.vn", "password1", /*active=*/false);
  auto h = BearerFor(b);

  // Domains are trimmed and lowercased, so both posts name the same domain and return the same
  // row.
  auto first = c.PostJSON("/api/admin/email-domains", {{"domain", "School.EDU.vn"}}, h);
  auto second = c.PostJSON("/api/admin/email-domains", {{"domain", "  school.edu.vn  "}}, h);
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.json()["data"], second.json()["data"]);
  EXPECT_EQ(first.json()["data"]["domain"], "school.edu.vn");
  EXPECT_EQ(first.json()["data"]["isActive"], true);
  c.PostJSON("/api/admin/email-domains", {{"domain", "another.edu"}}, h);
  EXPECT_EQ(c.PostJSON("/api/admin/email-domains", {{"domain", "   "}}, h).json()["error"], "domain required");

  auto list = c.Get("/api/admin/email-domains", h).json()["data"];
  ASSERT_EQ(list.size(), 2u);
  // another.edu is listed first although it was added second.
  EXPECT_EQ(list[0]["domain"], "another.edu");
  std::vector<std::string> keys;
  for (auto it = list[0].begin(); it != list[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.size(), 4u);

  // Deleting an id with no row still answers ok.
  EXPECT_EQ(c.Request("DELETE", "/api/admin/email-domains/987654", "", h).body, R"({"ok":true})");
  EXPECT_EQ(c.Request("DELETE", "/api/admin/email-domains/" + std::to_string(list[0]["id"].get<int>()), "", h).status,
            200);
  EXPECT_EQ(c.Get("/api/admin/email-domains", h).json()["data"].size(), 1u);

  auto staff = c.Get("/api/admin/staff", h).json()["data"];
  ASSERT_EQ(staff.size(), 2u);
  // The inactive a@ account is listed before b@ even though it was created second, and
  // passwordHash and isActive are left out of each item.
  EXPECT_EQ(staff[0]["email"], "a@school.edu.vn");
  EXPECT_FALSE(staff[0].contains("passwordHash"));
  EXPECT_FALSE(staff[0].contains("isActive"));
}

}  // namespace
}  // namespace tolvane
