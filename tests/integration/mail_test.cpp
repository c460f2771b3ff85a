// Outgoing mail against a fake SMTP server on 127.0.0.1.
#include <gtest/gtest.h>

#include <cstdlib>

#include "mail/mail.h"
#include "support/fake_smtp.h"
#include "support/scoped_env.h"

namespace tolvane {
namespace {

using testsupport::FakeSmtpServer;

// Each test starts by passing every one of the six mail variables as null to ScopedEnv::Set. This
// Set writes straight through setenv, overwriting any value.
struct MailEnv : testsupport::ScopedEnv {
  MailEnv() {
    for (const char* k : {"MAIL_HOST", "MAIL_PORT", "MAIL_SECURE", "MAIL_AUTH_USER", "MAIL_AUTH_PASS", "MAIL_FROM"})
      ScopedEnv::Set(k, nullptr);
  }
  void Set(const char* k, const char* v) { ::setenv(k, v, 1); }
};

TEST(MailConfig, ReadsTheSettingsAsWritten) {
  MailEnv env;
  // Host, port and user are trimmed. The password is trimmed and loses its surrounding quotes.
  // MAIL_SECURE is true only for "true" in any letter case, untrimmed, so " true" and "1" give
  // false.
  env.Set("MAIL_HOST", "  smtp.example.edu ");
  env.Set("MAIL_PORT", " 465 ");
  env.Set("MAIL_AUTH_USER", " robot@example.edu ");
  env.Set("MAIL_AUTH_PASS", " \"s3cret\" ");
  struct {
    const char* secure;
    bool want;
  } cases[] = {{"true", true}, {"TRUE", true}, {" true", false}, {"1", false}, {"", false}};
  for (const auto& c : cases) {
    env.Set("MAIL_SECURE", c.secure);
    mail::Config cfg = mail::LoadConfigFromEnv();
    EXPECT_EQ(cfg.Secure, c.want) << "'" << c.secure << "'";
    EXPECT_EQ(cfg.Host, "smtp.example.edu");
    EXPECT_EQ(cfg.Port, "465");
    EXPECT_EQ(cfg.Password, "s3cret");
    EXPECT_TRUE(cfg.Enabled());
    // With MAIL_FROM unset, the sender falls back to the auth user; once MAIL_FROM is set, it
    // wins.
    EXPECT_EQ(cfg.fromAddr(), "robot@example.edu");
  }
  env.Set("MAIL_FROM", "noreply@example.edu");
  EXPECT_EQ(mail::LoadConfigFromEnv().fromAddr(), "noreply@example.edu");
}

TEST(MailConfig, AddressesAndIPv6Literals) {
  mail::Config c;
  c.Host = "::1";
  c.Port = "2525";
  // An IPv6 literal host is bracketed in the URL. Secure switches the scheme to smtps, and the
  // path is always /localhost.
  EXPECT_EQ(mail::ServerURL(c), "smtp://[::1]:2525/localhost");
  c.Host = "smtp.example.edu";
  c.Secure = true;
  EXPECT_EQ(mail::ServerURL(c), "smtps://smtp.example.edu:2525/localhost");
}

mail::Config ConfigFor(const FakeSmtpServer& server) {
  mail::Config c;
  c.Host = "127.0.0.1";
  c.Port = std::to_string(server.port());
  c.User = "robot@example.edu";
  // The space in the password checks that AUTH PLAIN carries it unchanged.
  c.Password = "pa ss";
  return c;
}

TEST(MailSend, IncompleteSettingsFailWithoutAnyConnection) {
  FakeSmtpServer server;
  // Host, port, user and password are cleared one at a time. Each time Send must throw the same
  // message, and the fake server must see no connection at all.
  for (int missing = 0; missing < 4; ++missing) {
    mail::Config c = ConfigFor(server);
    std::string* fields[] = {&c.Host, &c.Port, &c.User, &c.Password};
    fields[missing]->clear();
    try {
      c.Send("a@b.c", "s", "b");
      ADD_FAILURE() << "sent without field " << missing;
    } catch (const mail::Error& e) {
      EXPECT_STREQ(e.what(), "mail chưa cấu hình (MAIL_HOST, MAIL_AUTH_USER, MAIL_AUTH_PASS)");
    }
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST(MailSend, TheMessageArrivesByteForByte) {
  FakeSmtpServer server;
  mail::Config c = ConfigFor(server);
  const std::string body = "<p>Xin chào,</p>\n<p>Dòng hai</p>\n.leading dot line";
  c.Send("giangvien@example.edu", "Tolvane — Mật khẩu truy cập", body);

  auto mails = server.mails();
  ASSERT_EQ(mails.size(), 1u);
  // AUTH PLAIN is NUL, user, NUL, password: 1 + 17 + 1 + 5 = 24 bytes, so the length is passed
  // explicitly to keep the NULs.
  EXPECT_EQ(mails[0].auth_plain, std::string("\0robot@example.edu\0pa ss", 24));
  // rfind at position 0 is a prefix test, so parameters after the address are allowed.
  EXPECT_EQ(mails[0].mail_from.rfind("<robot@example.edu>", 0), 0u) << mails[0].mail_from;
  ASSERT_EQ(mails[0].rcpt_to.size(), 1u);
  EXPECT_EQ(mails[0].rcpt_to[0], "<giangvien@example.edu>");
  const std::string expected =
      "From: Tolvane <robot@example.edu>\r\n"
      "To: giangvien@example.edu\r\n"
      "Subject: Tolvane — Mật khẩu truy cập\r\n"
      "MIME-Version: 1.0\r\n"
      "Content-Type: text/html; charset=UTF-8\r\n"
      "\r\n";
  // The body's bare line feeds go out as CR LF line ends; exactly one empty
  // line separates headers and body.
  EXPECT_EQ(mails[0].data.substr(0, expected.size()), expected);
  // The body must arrive after the headers; the line that starts with a dot still arrives with its
  // dot.
  EXPECT_NE(mails[0].data.find("<p>Xin chào,</p>"), std::string::npos);
  EXPECT_NE(mails[0].data.find(".leading dot line"), std::string::npos);
  EXPECT_EQ(mails[0].data.find("\r\n\r\n", expected.size() - 4), expected.size() - 4);
}

TEST(MailSend, RefusedCredentialsAndHeaderInjectionFail) {
  FakeSmtpServer server;
  // With authentication refused, Send throws and no mail is recorded.
  server.RefuseAuth(true);
  mail::Config c = ConfigFor(server);
  EXPECT_THROW(c.Send("a@example.edu", "s", "b"), mail::Error);
  EXPECT_TRUE(server.mails().empty());

  server.RefuseAuth(false);
  // A CR LF inside the recipient, which would add a header, makes Send throw before any mail is
  // recorded.
  EXPECT_THROW(c.Send("a@example.edu\r\nBcc: x@evil.example", "s", "b"), mail::Error);
  EXPECT_TRUE(server.mails().empty());
}

}  // namespace
}  // namespace tolvane
