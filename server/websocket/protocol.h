// The pure pieces of the socket protocol: the query parameters of the
// upgrade request, the teacher's token, incoming envelopes and the student
// ids that subscribe events carry. Beast-free and free of I/O.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tolvane::websocket {

inline constexpr std::string_view kRoleStudent = "student";
inline constexpr std::string_view kRoleTeacher = "teacher";

inline constexpr std::string_view kEventSubscribe = "teacher:subscribe";
inline constexpr std::string_view kEventUnsubscribe = "teacher:unsubscribe";
inline constexpr std::string_view kEventScreenshotFrame = "screenshot_stream_frame";
inline constexpr std::string_view kEventWebcamFrame = "webcam_stream_frame";

// The query parameters of GET /ws. The first occurrence of a name counts; an
// empty value counts as absent; a number that does not read as a decimal
// integer of its type counts as 0.
struct ConnectParams {
  std::string role{kRoleStudent};  // compared exactly, case-sensitive
  std::int64_t student_id = 0;
  std::int64_t class_id = 0;
  std::uint64_t staff_id = 0;  // as the panel names it; a teacher socket uses its token's
  std::string token;           // "token": the staff token of a browser panel
};

// From a request target such as "/ws?role=teacher&token=...".
ConnectParams ParseConnectParams(std::string_view target);

// A decimal integer with an optional sign, nothing else around it, within
// the signed 64-bit range; 0 for anything else.
std::int64_t ParseInt64Or0(std::string_view text);
// Decimal digits only, within the unsigned 64-bit range; 0 otherwise.
std::uint64_t ParseUint64Or0(std::string_view text);

// The staff token of a teacher connection: the Authorization header when it
// names a bearer token ("Bearer <token>"; a bare "Bearer" is an empty
// token), otherwise the "token" query parameter (browsers cannot set
// headers on WebSocket requests).
std::string TeacherToken(std::string_view authorization, std::string_view query_token);

// One incoming message: an object whose "event", when present, is a string
// (or null) and whose "data", when present, is an object (or null).
struct Incoming {
  std::string event;
  nlohmann::json data;  // an object, or null
};
// nullopt for anything that is not such an envelope.
std::optional<Incoming> DecodeEnvelope(std::string_view text);

// The "studentId" of a subscribe event's data: a JSON number cut to its
// integer part, or a string read by ParseInt64Or0; 0 for any other type,
// for a missing key and for numbers outside the signed 64-bit range.
std::int64_t EventStudentID(const nlohmann::json& data);

}  // namespace tolvane::websocket
