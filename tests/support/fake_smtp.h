// A small SMTP server on 127.0.0.1 for tests: it speaks enough of the
// protocol for one client at a time (EHLO, AUTH PLAIN, MAIL, RCPT, DATA,
// QUIT) and records what it received.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tolvane::testsupport {

struct ReceivedMail {
  std::string auth_plain;  // the decoded AUTH PLAIN response: "\0user\0pass"
  std::string mail_from;   // the MAIL FROM argument, e.g. "<a@b>"
  std::vector<std::string> rcpt_to;
  std::string data;        // the message, dot-unstuffed, without the final ".\r\n"
};

class FakeSmtpServer {
 public:
  FakeSmtpServer();
  ~FakeSmtpServer();

  std::uint16_t port() const { return port_; }
  // Answer AUTH with 535 (credentials refused).
  void RefuseAuth(bool refuse) { refuse_auth_ = refuse; }
  std::vector<ReceivedMail> mails() const;
  int connections() const { return connections_; }

 private:
  void Serve();
  void Session(int fd);

  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> refuse_auth_{false};
  std::atomic<int> connections_{0};
  mutable std::mutex mu_;
  std::vector<ReceivedMail> mails_;
  std::thread thread_;
};

}  // namespace tolvane::testsupport
