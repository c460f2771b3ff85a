#include "websocket/hub.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "util/log.h"

namespace tolvane::websocket {
namespace {

using nlohmann::json;

constexpr std::string_view kWebcamFrameIn = "webcam_stream_frame";
constexpr std::string_view kScreenshotFrameOut = "teacher:screenshot-stream-frame";
constexpr std::string_view kWebcamFrameOut = "teacher:webcam-stream-frame";

// Invalid UTF-8 in a text becomes U+FFFD instead of failing the message.
std::string Dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// The stream commands carry "data": null and never change: encoded once.
const Frame& StartScreenshot() {
  static const Frame f = EncodeMessage("start_screenshot_stream", nullptr);
  return f;
}
const Frame& StartWebcam() {
  static const Frame f = EncodeMessage("start_webcam_stream", nullptr);
  return f;
}
const Frame& StopScreenshot() {
  static const Frame f = EncodeMessage("stop_screenshot_stream", nullptr);
  return f;
}
const Frame& StopWebcam() {
  static const Frame f = EncodeMessage("stop_webcam_stream", nullptr);
  return f;
}

long long LL(std::int64_t v) { return static_cast<long long>(v); }
unsigned long long ULL(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

Frame EncodeMessage(std::string_view event, const json& data) {
  std::string e = Dump(json(std::string(event)));
  std::string d = Dump(data);
  std::string out;
  out.reserve(e.size() + d.size() + 22);
  out.append("{\"event\":").append(e).append(",\"data\":").append(d).append("}\n");
  return std::make_shared<const std::string>(std::move(out));
}

struct WsHub::Impl {
  using ClientPtr = std::shared_ptr<const SocketClient>;

  mutable std::shared_mutex mu;
  std::unordered_map<std::int64_t, ClientPtr> studentSockets;
  std::unordered_map<std::string, ClientPtr> teacherSockets;
  // Each list holds an address once, in subscription order, and is never
  // empty: the last address leaving removes the entry.
  std::unordered_map<std::int64_t, std::vector<std::string>> streamWatchers;

  // The callers hold mu (either way).
  void SendToStudent(std::int64_t studentId, const Frame& a, const Frame& b) const {
    auto it = studentSockets.find(studentId);
    if (it == studentSockets.end()) return;
    it->second->conn->Send(a, std::nullopt);
    it->second->conn->Send(b, std::nullopt);
  }
  ClientPtr FindStudent(std::int64_t studentId) const {
    auto it = studentSockets.find(studentId);
    return it == studentSockets.end() ? nullptr : it->second;
  }
};

WsHub::WsHub() : impl_(std::make_unique<Impl>()) {}
WsHub::~WsHub() = default;

bool WsHub::IsStudentOnline(std::int64_t studentId) const {
  std::shared_lock lock(impl_->mu);
  return impl_->studentSockets.count(studentId) > 0;
}

std::vector<std::int64_t> WsHub::GetOnlineStudentIDs(std::int64_t classId) const {
  std::vector<std::int64_t> ids;
  std::shared_lock lock(impl_->mu);
  for (const auto& [id, client] : impl_->studentSockets) {
    if (client->class_id == classId) ids.push_back(id);
  }
  return ids;
}

void WsHub::PushExamToStudent(std::int64_t studentId, const json& data) {
  Frame frame = EncodeMessage("exam:paper-sent", data);
  Impl::ClientPtr client;
  {
    std::shared_lock lock(impl_->mu);
    client = impl_->FindStudent(studentId);
  }
  if (client) client->conn->Send(std::move(frame), std::nullopt);
}

void WsHub::PushChatToStudent(std::int64_t studentId, const json& data) {
  Frame frame = EncodeMessage("chat:message", data);
  Impl::ClientPtr client;
  {
    std::shared_lock lock(impl_->mu);
    client = impl_->FindStudent(studentId);
  }
  if (client) client->conn->Send(std::move(frame), std::nullopt);
}

void WsHub::PushChatToStaff(std::uint64_t staffId, json& data) {
  if (!data.is_object()) data = json::object();
  data["targetStaffId"] = staffId;
  Frame frame = EncodeMessage("chat:message", data);
  std::shared_lock lock(impl_->mu);
  // A student's message goes only to the panels of the staff member it is
  // addressed to: another staff member's panel never sees it.
  for (const auto& [addr, client] : impl_->teacherSockets) {
    if (client->staff_id == staffId) client->conn->Send(frame, std::nullopt);
  }
}

void WsHub::Register(const std::shared_ptr<const SocketClient>& client) {
  if (!client || !client->conn) return;
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  if (client->role == "student") {
    m.studentSockets[client->student_id] = client;
    log::Printf("[WS] Student %lld registered (Address: %s, Class: %lld)", LL(client->student_id),
                client->addr.c_str(), LL(client->class_id));
    if (m.streamWatchers.count(client->student_id) > 0) {
      client->conn->Send(StartScreenshot(), std::nullopt);
      client->conn->Send(StartWebcam(), std::nullopt);
      log::Printf("[WS] Student %lld has active subscribers. Sent start stream commands.",
                  LL(client->student_id));
    }
  } else if (client->role == "teacher") {
    m.teacherSockets[client->addr] = client;
    log::Printf("[WS] Teacher registered (Address: %s, Staff: %llu)", client->addr.c_str(), ULL(client->staff_id));
  }
}

void WsHub::Unregister(const std::shared_ptr<const SocketClient>& client) {
  if (!client) return;
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  if (client->role == "student") {
    const std::int64_t id = client->student_id;
    auto it = m.studentSockets.find(id);
    if (it == m.studentSockets.end()) return;
    if (it->second != client) {
      // An earlier connection of this student, replaced by a newer one that
      // stays registered together with its watchers.
      log::Printf("[WS] Student %lld: replaced connection closed (Address: %s)", LL(id), client->addr.c_str());
      return;
    }
    m.studentSockets.erase(it);
    log::Printf("[WS] Student %lld disconnected", LL(id));
    auto w = m.streamWatchers.find(id);
    if (w != m.streamWatchers.end()) {
      Frame stopped = EncodeMessage("teacher:stream-stopped", json{{"studentId", id}});
      for (const std::string& addr : w->second) {
        auto t = m.teacherSockets.find(addr);
        if (t != m.teacherSockets.end()) t->second->conn->Send(stopped, std::nullopt);
      }
      m.streamWatchers.erase(w);
    }
  } else if (client->role == "teacher") {
    auto it = m.teacherSockets.find(client->addr);
    if (it == m.teacherSockets.end() || it->second != client) return;
    m.teacherSockets.erase(it);
    log::Printf("[WS] Teacher %s disconnected", client->addr.c_str());
    for (auto w = m.streamWatchers.begin(); w != m.streamWatchers.end();) {
      auto& list = w->second;
      list.erase(std::remove(list.begin(), list.end(), client->addr), list.end());
      if (!list.empty()) {
        ++w;
        continue;
      }
      m.SendToStudent(w->first, StopScreenshot(), StopWebcam());
      w = m.streamWatchers.erase(w);
    }
  }
}

void WsHub::Subscribe(const std::string& teacherAddr, std::int64_t studentId) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  auto& list = m.streamWatchers[studentId];
  if (std::find(list.begin(), list.end(), teacherAddr) == list.end()) {
    list.push_back(teacherAddr);
    log::Printf("[WS] Teacher %s subscribed to student %lld stream", teacherAddr.c_str(), LL(studentId));
  }
  m.SendToStudent(studentId, StartScreenshot(), StartWebcam());
}

void WsHub::Unsubscribe(const std::string& teacherAddr, std::int64_t studentId) {
  Impl& m = *impl_;
  std::unique_lock lock(m.mu);
  auto w = m.streamWatchers.find(studentId);
  if (w == m.streamWatchers.end()) return;
  auto& list = w->second;
  list.erase(std::remove(list.begin(), list.end(), teacherAddr), list.end());
  if (!list.empty()) return;
  m.streamWatchers.erase(w);
  log::Printf("[WS] Student %lld has no more proctor subscribers. Stopping streams.", LL(studentId));
  m.SendToStudent(studentId, StopScreenshot(), StopWebcam());
}

void WsHub::RelayFrame(std::int64_t studentId, std::string_view event, const json& data) {
  Impl& m = *impl_;
  {
    // Most frames of an unwatched student end here, before any encoding.
    std::shared_lock lock(m.mu);
    if (m.streamWatchers.count(studentId) == 0) return;
  }
  // Encoded once, outside the lock, and shared by every watcher. The keys of
  // "data" are written in alphabetical order: imageBuffer, studentId.
  static const json kNull;
  const json* image = &kNull;
  if (data.is_object()) {
    auto it = data.find("imageBuffer");
    if (it != data.end()) image = &*it;
  }
  const bool webcam = event == kWebcamFrameIn;
  std::string_view out = webcam ? kWebcamFrameOut : kScreenshotFrameOut;
  std::string img = Dump(*image);
  std::string id = std::to_string(studentId);
  std::string bytes;
  bytes.reserve(img.size() + id.size() + out.size() + 48);
  bytes.append("{\"event\":\"").append(out).append("\",\"data\":{\"imageBuffer\":").append(img);
  bytes.append(",\"studentId\":").append(id).append("}}\n");
  Frame frame = std::make_shared<const std::string>(std::move(bytes));

  std::shared_lock lock(m.mu);
  auto w = m.streamWatchers.find(studentId);
  if (w == m.streamWatchers.end()) return;
  for (const std::string& addr : w->second) {
    auto t = m.teacherSockets.find(addr);
    if (t != m.teacherSockets.end()) t->second->conn->Send(frame, StreamTag{studentId, webcam});
  }
}

WsHub::Counts WsHub::counts() const {
  std::shared_lock lock(impl_->mu);
  return Counts{impl_->studentSockets.size(), impl_->teacherSockets.size(), impl_->streamWatchers.size()};
}

WsHub& Hub() {
  static WsHub* hub = new WsHub();
  return *hub;
}

}  // namespace tolvane::websocket
