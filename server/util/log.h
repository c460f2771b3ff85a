// The one standard logger: lines on standard error, each prefixed with the
// local date and time "YYYY/MM/DD HH:MM:SS ". There are no levels.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tolvane::log {

// Writes one line (a line feed is added when missing) in a single write.
void Line(std::string_view text);

// printf-style formatting into one line.
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Tests capture log output: while a sink is set, lines go to it (with the
// prefix) instead of standard error. Pass nullptr to restore stderr.
void SetSinkForTesting(std::function<void(const std::string&)> sink);

}  // namespace tolvane::log
