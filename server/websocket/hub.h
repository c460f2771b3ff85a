// The process-wide socket hub: the open WebSocket connections of students
// and staff panels, who watches whose streams, presence queries and pushes.
// Beast-free: handlers include this header to ask about presence and to push
// messages. Every message written is one text frame holding the envelope
// {"event": ..., "data": ...} and a line feed, with the keys of "data" in
// alphabetical order (hence nlohmann::json, whose objects keep sorted keys).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::websocket {

class WsHub {
 public:
  WsHub();
  ~WsHub();
  WsHub(const WsHub&) = delete;
  WsHub& operator=(const WsHub&) = delete;

  // Whether a socket is registered for the student.
  bool IsStudentOnline(std::int64_t studentId) const;
  // The students whose registered socket belongs to the class, in no order.
  std::vector<std::int64_t> GetOnlineStudentIDs(std::int64_t classId) const;

  // "exam:paper-sent" to the student's socket, if registered.
  void PushExamToStudent(std::int64_t studentId, const nlohmann::json& data);
  // "chat:message" to the student's socket, if registered.
  void PushChatToStudent(std::int64_t studentId, const nlohmann::json& data);
  // Sets data["targetStaffId"] = staffId (the caller sees it) and sends
  // "chat:message" to the teacher sockets of that staff member.
  void PushChatToStaff(std::uint64_t staffId, nlohmann::json& data);

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The one hub of the process; it exists from the first call on.
WsHub& Hub();

}  // namespace tolvane::websocket
