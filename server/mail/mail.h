// Outgoing mail: one HTML message to one recipient through an authenticated
// SMTP server, over implicit TLS (MAIL_SECURE=true) or a plain connection
// upgraded with STARTTLS when the server offers it.
#pragma once

#include <chrono>
#include <stdexcept>
#include <string>

namespace tolvane::mail {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kNotConfigured = "mail chưa cấu hình (MAIL_HOST, MAIL_AUTH_USER, MAIL_AUTH_PASS)";

struct Config {
  std::string Host;
  std::string Port;
  bool Secure = false;
  std::string User;
  std::string Password;
  std::string From;

  // Time limits of one Send: for the connection, and for the whole exchange.
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds exchange_timeout{30000};
  // Trusted certificates in a PEM file instead of the system's roots (tests).
  std::string ca_file;

  bool Enabled() const { return !Host.empty() && !Port.empty() && !User.empty() && !Password.empty(); }
  // The envelope sender and the address of the "From" header.
  std::string fromAddr() const { return From.empty() ? User : From; }

  // Sends the message; throws mail::Error with the SMTP facility's text.
  void Send(const std::string& to, const std::string& subject, const std::string& html_body) const;
};

// Reads MAIL_HOST, MAIL_PORT, MAIL_SECURE, MAIL_AUTH_USER, MAIL_AUTH_PASS, MAIL_FROM.
Config LoadConfigFromEnv();

// The address dialled: smtp(s)://host:port/localhost, an IPv6 literal host in
// brackets; the path is the name given in EHLO.
std::string ServerURL(const Config& config);

// The message as it goes on the wire (headers, one empty line, the body).
std::string ComposeMessage(const std::string& from, const std::string& to, const std::string& subject,
                           const std::string& html_body);

}  // namespace tolvane::mail
