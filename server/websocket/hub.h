// The process-wide socket hub: the open WebSocket connections of students
// and staff panels, who watches whose streams, presence queries and pushes.
// Beast-free: handlers include this header to ask about presence and to push
// messages. Every message written is one text frame holding the envelope
// {"event": ..., "data": ...} and a line feed, with the keys of "data" in
// alphabetical order (hence nlohmann::json, whose objects keep sorted keys).
//
// Locking: the three tables live under one std::shared_mutex. Register,
// Unregister, Subscribe and Unsubscribe hold it exclusively; presence
// queries, RelayFrame and the pushes hold it shared. Writing to a socket only
// queues the bytes on that socket (Peer::Send never blocks and never takes
// the hub lock), so the lock order is always the hub lock, then a socket's
// own state, and a slow client never holds up the hub or the other sockets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tolvane::websocket {

// One encoded message: the envelope and its line feed, ready for the wire.
// Shared, so that a message going to many sockets is serialised once.
using Frame = std::shared_ptr<const std::string>;

// The stream a relayed frame belongs to: one student's screenshots or webcam.
struct StreamTag {
  std::int64_t student_id = 0;
  bool webcam = false;
  bool operator==(const StreamTag&) const = default;
};

// The writing side of one open connection, as the hub sees it.
class Peer {
 public:
  virtual ~Peer() = default;
  // Queues one text frame and returns at once; write errors are not
  // reported. A frame of a stream (stream set) may be dropped when the peer
  // falls behind: a newer frame of the same stream replaces a queued older
  // one, and only a few stream frames wait in all, the newest. Other
  // messages (stream unset) are never dropped; a peer that lets too many of
  // them pile up is closed.
  virtual void Send(Frame frame, std::optional<StreamTag> stream) = 0;
};

// One open connection with what it said about itself when it connected.
struct SocketClient {
  std::shared_ptr<Peer> conn;
  std::int64_t student_id = 0;  // a student's rkId (for other roles, the query's value)
  std::int64_t class_id = 0;    // fixed at connect time
  std::uint64_t staff_id = 0;   // a teacher socket's staff id, from its token
  std::string role;             // "student", "teacher"; anything else is registered nowhere
  std::string addr;             // remote "host:port" ("[v6]:port"); unique per open connection
};

// The envelope of one message: {"event":<event>,"data":<data>} and "\n".
Frame EncodeMessage(std::string_view event, const nlohmann::json& data);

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

  // ---- used by the socket endpoint ----

  // A student socket replaces any earlier one of the same student and gets
  // the start commands when teachers already watch that student; a teacher
  // socket is stored under its address; other roles are stored nowhere.
  void Register(const std::shared_ptr<const SocketClient>& client);
  // Removes exactly this client: an earlier connection of a student that
  // closes after a newer one registered leaves the newer one in place.
  // Calling it again, or for a client never registered, does nothing.
  void Unregister(const std::shared_ptr<const SocketClient>& client);
  // The teacher socket at teacherAddr watches the student's streams; the
  // student, when connected, is told to start both streams (every time).
  void Subscribe(const std::string& teacherAddr, std::int64_t studentId);
  // Stops watching; the last watcher leaving stops the student's streams.
  void Unsubscribe(const std::string& teacherAddr, std::int64_t studentId);
  // Relays a "screenshot_stream_frame" or "webcam_stream_frame" of the
  // student to its watchers as "teacher:screenshot-stream-frame" or
  // "teacher:webcam-stream-frame" with {"imageBuffer", "studentId"}.
  void RelayFrame(std::int64_t studentId, std::string_view event, const nlohmann::json& data);

  // Table sizes, for diagnostics, tests and benchmarks.
  struct Counts {
    std::size_t students = 0;  // registered student sockets
    std::size_t teachers = 0;  // registered teacher sockets
    std::size_t watched = 0;   // students with at least one watcher
  };
  Counts counts() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// The one hub of the process; it exists from the first call on and is never
// destroyed (sockets may still be closing while the process exits).
WsHub& Hub();

}  // namespace tolvane::websocket
