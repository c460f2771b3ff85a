/*
 * Parses the pure parts of the socket protocol: decimal integers that read as 0 on any failure,
 * the connect query of an upgrade target, a teacher's token from a header or the query, a JSON
 * envelope, and a subscribe event's student id. ParseWhole is the shared core of both integer
 * readers. ParseInt64Or0 is reused by the query parser and by EventStudentID for string ids, so
 * malformed numbers read alike everywhere. No function keeps state; each takes a view or JSON
 * value and builds a fresh result.
 */
#include "websocket/protocol.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

#include "http/url.h"
#include "util/strings.h"

namespace tolvane::websocket {

namespace {

// Reads the whole view as a base-10 Int, giving 0 on a parse error, on an out-of-range value or on
// leftover characters. So "12x" and "" read as 0, just like "0". For an unsigned Int, from_chars
// rejects a leading '-', so "-1" also gives 0.
template <class Int>
Int ParseWhole(std::string_view text) {
  Int value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, 10);
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

}  // namespace

std::int64_t ParseInt64Or0(std::string_view text) {
  // from_chars reads a leading '-' but not a '+'.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Only one '+' is stripped. If nothing follows it, or a '-' follows it, the result is 0, so
    // "+" and "+-5" are not read as 0 or -5 by from_chars.
    if (text.empty() || text.front() == '-') return 0;
  }
  return ParseWhole<std::int64_t>(text);
}

// No sign is stripped here, so "+7" gives 0 while "7" gives 7.
std::uint64_t ParseUint64Or0(std::string_view text) { return ParseWhole<std::uint64_t>(text); }

ConnectParams ParseConnectParams(std::string_view target) {
  ConnectParams p;
  // Without a '?' no parameter is read and the defaults stand: role student, ids 0 and an empty
  // token.
  std::size_t q = target.find('?');
  if (q == std::string_view::npos) return p;
  // Each flag flips on the first occurrence of its name, and std::exchange returns the old value.
  // Later duplicates therefore fall through the else-chain and are ignored, e.g.
  // "role=teacher&role=student" keeps teacher.
  bool seen_role = false, seen_student = false, seen_class = false, seen_staff = false, seen_token = false;
  for (const auto& [name, value] : http::ParseQuery(target.substr(q + 1))) {
    if (name == "role" && !std::exchange(seen_role, true)) {
      // An empty role still uses up the first occurrence, so "role=&role=teacher" leaves the
      // default student.
      if (!value.empty()) p.role = value;
    } else if (name == "studentId" && !std::exchange(seen_student, true)) {
      p.student_id = ParseInt64Or0(value);
    } else if (name == "classId" && !std::exchange(seen_class, true)) {
      p.class_id = ParseInt64Or0(value);
    } else if (name == "staffId" && !std::exchange(seen_staff, true)) {
      p.staff_id = ParseUint64Or0(value);
    } else if (name == "token" && !std::exchange(seen_token, true)) {
      p.token = value;
    }
  }
  return p;
}

std::string TeacherToken(std::string_view authorization, std::string_view query_token) {
  constexpr std::string_view kBearer = "Bearer ";
  // rfind with position 0 is a prefix test, and it is case-sensitive, so "bearer abc" falls
  // through to the query token. The rest is trimmed, so "Bearer  abc " gives "abc".
  if (authorization.rfind(kBearer, 0) == 0) return util::TrimSpace(authorization.substr(kBearer.size()));
  // The HTTP parser drops trailing blanks: "Bearer " arrives as "Bearer".
  if (authorization == kBearer.substr(0, kBearer.size() - 1)) return "";
  // An absent header, or any other scheme, defers to the query token.
  return std::string(query_token);
}

std::optional<Incoming> DecodeEnvelope(std::string_view text) {
  // This non-throwing parse yields a discarded value for invalid JSON instead of an exception, so
  // malformed frames become nullopt.
  nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  Incoming in;
  if (auto it = j.find("event"); it != j.end()) {
    // A missing or null event leaves the string empty. Any other non-string type rejects the whole
    // frame.
    if (it->is_string()) in.event = it->get_ref<const std::string&>();
    else if (!it->is_null()) return std::nullopt;
  }
  if (auto it = j.find("data"); it != j.end()) {
    if (!it->is_object() && !it->is_null()) return std::nullopt;
    // Moving out of j is fine because j is dropped on return. A null data stays null in the
    // result.
    in.data = std::move(*it);
  }
  return in;
}

std::int64_t EventStudentID(const nlohmann::json& data) {
  if (!data.is_object()) return 0;
  auto it = data.find("studentId");
  if (it == data.end()) return 0;
  const nlohmann::json& v = *it;
  // Each JSON number kind is narrowed separately. Unsigned values above INT64_MAX give 0, and
  // floats are truncated toward zero, so 12.9 gives 12 and -3.7 gives -3.
  switch (v.type()) {
    case nlohmann::json::value_t::number_integer:
      return v.get<std::int64_t>();
    case nlohmann::json::value_t::number_unsigned: {
      auto u = v.get<std::uint64_t>();
      return u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? 0
                                                                                        : static_cast<std::int64_t>(u);
    }
    case nlohmann::json::value_t::number_float: {
      double d = std::trunc(v.get<double>());
      // 2^63 is exactly representable; everything from there on is out of range.
      if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return 0;
      return static_cast<std::int64_t>(d);
    }
    // A string id goes through the same reader as query ids, so "+42" gives 42 and " 42" gives 0.
    case nlohmann::json::value_t::string:
      return ParseInt64Or0(v.get_ref<const std::string&>());
    default:
      return 0;
  }
}

}  // namespace tolvane::websocket
