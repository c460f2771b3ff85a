/*
 * Runs a loopback SMTP listener on a background thread that handles one connection at a time
 * through a line-based command loop. The constructor binds to a port the kernel picks, records it
 * in port_, and starts Serve. Session builds one ReceivedMail from AUTH, MAIL and RCPT, and at the
 * end of each DATA block appends it to mails_ under mu_. mails() copies that list out for the test
 * thread.
 */
#include "support/fake_smtp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "auth/auth.h"

namespace tolvane::testsupport {
namespace {

// send may take only part of the buffer, so this loops. MSG_NOSIGNAL turns a write to a closed
// peer into a false return instead of SIGPIPE.
bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// Standard base64 (AUTH PLAIN uses it, with padding).
std::string DecodeBase64(std::string s) {
  // Maps the standard alphabet onto the URL-safe one and strips the padding, so the URL decoder
  // accepts it. Input that fails to decode gives an empty string.
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!s.empty() && s.back() == '=') s.pop_back();
  return auth::Base64URLDecode(s).value_or("");
}

}  // namespace

FakeSmtpServer::FakeSmtpServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Zero-initialised, so sin_port is 0 and bind picks a free port, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { Serve(); });
}

// Serve polls with a 100 ms timeout, so it sees stop_ and leaves its loop. A session still in
// progress ends only when its client quits, closes or stays silent for 5 s.
FakeSmtpServer::~FakeSmtpServer() {
  stop_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

std::vector<ReceivedMail> FakeSmtpServer::mails() const {
  std::lock_guard l(mu_);
  return mails_;
}

void FakeSmtpServer::Serve() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    ++connections_;
    Session(fd);
    ::close(fd);
  }
}

void FakeSmtpServer::Session(int fd) {
  std::string in;
  // Keeps any bytes after the first CRLF in `in`, so pipelined commands come out one per call.
  // Returns false on close, error or 5 s of silence.
  auto read_line = [&](std::string& line) -> bool {
    for (;;) {
      size_t eol = in.find("\r\n");
      if (eol != std::string::npos) {
        line = in.substr(0, eol);
        in.erase(0, eol + 2);
        return true;
      }
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) return false;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
  };

  ReceivedMail mail;
  SendAll(fd, "220 fake.smtp ESMTP ready\r\n");
  std::string line;
  while (read_line(line)) {
    std::string verb = line.substr(0, line.find(' '));
    for (char& c : verb) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (verb == "EHLO" || verb == "HELO") {
      SendAll(fd, "250-fake.smtp greets you\r\n250-8BITMIME\r\n250-AUTH PLAIN LOGIN\r\n250 SMTPUTF8\r\n");
    } else if (verb == "AUTH") {
      if (refuse_auth_) {
        SendAll(fd, "535 5.7.8 Authentication credentials invalid\r\n");
        continue;
      }
      // Skips the 11 characters of "AUTH PLAIN ". A bare "AUTH PLAIN" gets the 334 prompt, and the
      // credentials come on the next line.
      std::string rest = line.size() > 11 ? line.substr(11) : "";  // after "AUTH PLAIN "
      if (rest.empty()) {
        SendAll(fd, "334 \r\n");
        if (!read_line(rest)) return;
      }
      mail.auth_plain = DecodeBase64(rest);
      SendAll(fd, "235 2.7.0 Authentication successful\r\n");
    } else if (verb == "MAIL") {
      size_t colon = line.find(':');
      mail.mail_from = line.substr(colon + 1);
      SendAll(fd, "250 OK\r\n");
    } else if (verb == "RCPT") {
      size_t colon = line.find(':');
      mail.rcpt_to.push_back(line.substr(colon + 1));
      SendAll(fd, "250 OK\r\n");
    } else if (verb == "DATA") {
      SendAll(fd, "354 End data with <CR><LF>.<CR><LF>\r\n");
      std::string data, dl;
      // A lone "." ends the message. A line ".." is stored as ".", and every kept line gets its
      // CRLF back.
      while (read_line(dl)) {
        if (dl == ".") break;
        if (!dl.empty() && dl[0] == '.') dl.erase(0, 1);
        data += dl + "\r\n";
      }
      mail.data = data;
      {
        std::lock_guard l(mu_);
        mails_.push_back(mail);
      }
      // Reset so the next transaction on this connection does not inherit the previous sender,
      // recipients or credentials.
      mail = ReceivedMail{};
      SendAll(fd, "250 OK queued\r\n");
    } else if (verb == "QUIT") {
      SendAll(fd, "221 Bye\r\n");
      return;
    } else if (verb == "RSET" || verb == "NOOP") {
      SendAll(fd, "250 OK\r\n");
    } else {
      SendAll(fd, "502 Command not implemented\r\n");
    }
  }
}

}  // namespace tolvane::testsupport
