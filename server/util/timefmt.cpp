/*
 * Formats instants as RFC 3339 text in the local time zone, and rounds instants down to whole
 * milliseconds.
 */
#include "util/timefmt.h"

#include <cstdio>
#include <ctime>

namespace tolvane::timefmt {

std::string RFC3339(Time t) {
  if (IsZero(t)) return "0001-01-01T00:00:00Z";
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns_total / 1'000'000'000;
  std::int64_t frac = ns_total % 1'000'000'000;
  // Division rounds toward zero, so for instants before the epoch the fraction is moved into
  // range: -1 ns becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char fb[16];
    std::snprintf(fb, sizeof fb, ".%09lld", static_cast<long long>(frac));
    std::string f(fb);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  // tm_gmtoff is the local offset east of UTC in seconds: 25200 prints "+07:00", and zero prints
  // "Z".
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

Time TruncateToMillis(Time t) {
  using namespace std::chrono;
  return Time(duration_cast<Time::duration>(floor<milliseconds>(t.time_since_epoch())));
}

}  // namespace tolvane::timefmt
