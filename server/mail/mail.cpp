/*
 * Sends one HTML message to one recipient over SMTP through libcurl, with its settings read from
 * the environment. LoadConfigFromEnv fills a Config. Send checks that Config and both addresses,
 * turns ComposeMessage's text into CR LF lines and gives it to curl through ReadMessage, which
 * streams it from an Upload cursor while Discard drops the server's replies. curl's global setup
 * runs once, on the first Send, before any handle is made, and a failed transfer is thrown as
 * mail::Error carrying curl's text.
 */
#include "mail/mail.h"

#include <curl/curl.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "util/env.h"
#include "util/strings.h"

namespace tolvane::mail {
namespace {

// Lengths are compared first, then each byte is lowered; the unsigned char cast keeps std::tolower
// away from negative values. "TRUE" and "True" match "true", while any other value leaves Secure
// false.
bool EqualsIgnoreCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// A host counts as loopback if it is localhost, ::1 or starts with 127. (rfind at position 0 is a
// prefix test).
bool IsLocalHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

struct Upload {
  const std::string* data;
  size_t offset = 0;
};

// curl calls this repeatedly; each call copies at most size*nitems bytes from the cursor and
// advances it. Returning 0 once everything is sent ends the upload, so a 100-byte message with 64
// bytes of room goes out as 64, then 36, then 0.
size_t ReadMessage(char* buf, size_t size, size_t nitems, void* user) {
  auto* up = static_cast<Upload*>(user);
  size_t room = size * nitems;
  size_t left = up->data->size() - up->offset;
  size_t n = left < room ? left : room;
  std::memcpy(buf, up->data->data() + up->offset, n);
  up->offset += n;
  return n;
}

// Takes every byte curl hands over; returning less than size*nitems would make curl abort the
// transfer.
size_t Discard(char*, size_t size, size_t nitems, void*) { return size * nitems; }

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

}  // namespace

Config LoadConfigFromEnv() {
  Config c;
  c.Host = util::TrimSpace(env::Get("MAIL_HOST"));
  c.Port = util::TrimSpace(env::Get("MAIL_PORT"));
  c.Secure = EqualsIgnoreCase(env::Get("MAIL_SECURE"), "true");
  c.User = util::TrimSpace(env::Get("MAIL_AUTH_USER"));
  std::string pass = util::TrimSpace(env::Get("MAIL_AUTH_PASS"));
  size_t b = pass.find_first_not_of('"');
  // Strips double quotes from both ends after trimming, so "\"abc\"" becomes abc and inner quotes
  // stay. A value made only of quotes becomes empty, which makes Enabled false.
  pass = b == std::string::npos ? "" : pass.substr(b, pass.find_last_not_of('"') - b + 1);
  c.Password = pass;
  c.From = util::TrimSpace(env::Get("MAIL_FROM"));
  return c;
}

std::string ServerURL(const Config& c) {
  const std::string host = c.Host.find(':') != std::string::npos ? "[" + c.Host + "]" : c.Host;
  return std::string(c.Secure ? "smtps://" : "smtp://") + host + ":" + c.Port + "/localhost";
}

std::string ComposeMessage(const std::string& from, const std::string& to, const std::string& subject,
                           const std::string& html_body) {
  return "From: Tolvane <" + from + ">\r\n" + "To: " + to + "\r\n" + "Subject: " + subject + "\r\n" +
         "MIME-Version: 1.0\r\n" + "Content-Type: text/html; charset=UTF-8\r\n" + "\r\n" + html_body;
}

void Config::Send(const std::string& to, const std::string& subject, const std::string& html_body) const {
  if (!Enabled()) throw Error(kNotConfigured);
  const std::string from = fromAddr();
  // Both addresses end up in header lines and SMTP commands, so a CR or LF in either one is
  // refused before anything is sent.
  if (from.find_first_of("\r\n") != std::string::npos || to.find_first_of("\r\n") != std::string::npos)
    throw Error("smtp: A line must not contain CR or LF");
  // The function-local static runs curl_global_init once, on the first Send, and C++ makes that
  // initialization wait for concurrent callers.
  static CurlGlobal global;

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) throw Error("smtp: cannot create a client");
  CURL* h = curl.get();

  const std::string url = ServerURL(*this);
  // Line ends go out as CR LF, as the SMTP data phase requires; curl adds the
  // dot-stuffing and the end-of-data line.
  std::string message;
  for (char ch : ComposeMessage(from, to, subject, html_body)) {
    // A bare LF becomes CR LF while an existing CR LF is kept, because the check looks at the last
    // byte already copied. So "a\nb" becomes "a\r\nb" and "a\r\nb" stays as it is.
    if (ch == '\n' && (message.empty() || message.back() != '\r')) message.push_back('\r');
    message.push_back(ch);
  }
  Upload upload{&message};
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + to + ">").c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> rcpt_guard(rcpt, curl_slist_free_all);

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(exchange_timeout.count()));
  curl_easy_setopt(h, CURLOPT_USERNAME, User.c_str());
  curl_easy_setopt(h, CURLOPT_PASSWORD, Password.c_str());
  curl_easy_setopt(h, CURLOPT_LOGIN_OPTIONS, "AUTH=PLAIN");
  if (!Secure) {
    // STARTTLS whenever the server offers it; plain-text credentials only
    // ever go to this machine.
    curl_easy_setopt(h, CURLOPT_USE_SSL, IsLocalHost(Host) ? static_cast<long>(CURLUSESSL_TRY)
                                                           : static_cast<long>(CURLUSESSL_ALL));
  }
  if (!ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(h, CURLOPT_READFUNCTION, ReadMessage);
  curl_easy_setopt(h, CURLOPT_READDATA, &upload);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(message.size()));
  // The server's replies are dropped instead of going to curl's default writer, stdout.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);

  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    throw Error("smtp: " + text);
  }
}

}  // namespace tolvane::mail
