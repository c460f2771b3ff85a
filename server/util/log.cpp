/*
 * Formats log lines with a local-time prefix taken from clock::Now(), so a frozen test clock also
 * fixes the timestamps. Lines go to a test sink or to standard error.
 */
#include "util/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "util/clock.h"

namespace tolvane::log {
namespace {
std::mutex g_sink_mu;
std::function<void(const std::string&)> g_sink;

std::string Prefix() {
  std::time_t t = std::chrono::system_clock::to_time_t(clock::Now());
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}
}  // namespace

void Line(std::string_view text) {
  std::string line = Prefix();
  line.append(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  {
    std::lock_guard lock(g_sink_mu);
    if (g_sink) {
      // The sink runs with g_sink_mu held, so it must not log through this module.
      g_sink(line);
      return;
    }
  }
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    // Loops over partial writes; on an error or a zero-byte write the rest of the line is dropped.
    if (n <= 0) break;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list ap2;
  va_copy(ap2, ap);
  // A first pass with a null buffer only measures and uses up ap, hence the copy ap2 for the real
  // pass. A negative n logs just the prefix.
  int n = std::vsnprintf(nullptr, 0, fmt, ap);
  va_end(ap);
  std::string text;
  if (n > 0) {
    text.resize(static_cast<size_t>(n) + 1);
    std::vsnprintf(text.data(), text.size(), fmt, ap2);
    text.resize(static_cast<size_t>(n));
  }
  va_end(ap2);
  Line(text);
}

void SetSinkForTesting(std::function<void(const std::string&)> sink) {
  std::lock_guard lock(g_sink_mu);
  g_sink = std::move(sink);
}

}  // namespace tolvane::log
