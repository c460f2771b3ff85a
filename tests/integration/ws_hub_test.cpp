// The socket hub over real WebSocket connections to the application on
// loopback: registration and presence, the teacher's token, the proctoring
// stream life cycle, frame relay, pushes, and writers that never block.
//
// "Nothing was sent" is observed without sleeping: the test waits for a
// log line that the server writes after the action (or closes the acting
// socket, whose messages the server handles in order before its
// disconnection), then pushes a marker and expects it as the next message.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "auth/auth.h"
#include "db/active_class.h"
#include "db/orm.h"
#include "models/models.h"
#include "support/http_client.h"
#include "support/scoped_env.h"
#include "support/test_db.h"
#include "support/test_server.h"
#include "util/clock.h"
#include "util/log.h"
#include "websocket/hub.h"

namespace tolvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::HeaderList;
using testsupport::RawConnection;
using testsupport::TestServer;
using testsupport::WsClient;
using websocket::Hub;

struct Msg {
  std::string event;
  json data;
  std::string raw;
};

// The next message; event "<none: why>" when nothing came in time.
Msg Next(WsClient& c, std::chrono::milliseconds timeout = 5s) {
  std::optional<std::string> text = c.Read(timeout);
  if (!text) return {"<none: " + c.error() + ">", nullptr, ""};
  json j = json::parse(*text, nullptr, false);
  if (!j.is_object()) return {"<not an envelope>", nullptr, *text};
  return {j.value("event", ""), j.contains("data") ? j["data"] : json(), *text};
}

std::vector<std::string> NextEvents(WsClient& c, int n) {
  std::vector<std::string> events;
  for (int i = 0; i < n; ++i) events.push_back(Next(c).event);
  return events;
}

const std::vector<std::string> kStart = {"start_screenshot_stream", "start_webcam_stream"};
const std::vector<std::string> kStop = {"stop_screenshot_stream", "stop_webcam_stream"};

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string Envelope(const std::string& event, const json& data) {
  return json{{"event", event}, {"data", data}}.dump();
}

// A frozen instant; the timetable rows of the tests are laid out around it.
const Time kNow = std::chrono::sys_days{std::chrono::year{2026} / 3 / 4} + std::chrono::hours{10};

class WsHubTest : public testsupport::DbTest {
 protected:
  void SetUp() override {
    DbTest::SetUp();
    if (IsSkipped()) return;
    clock::SetForTesting(kNow);
    log::SetSinkForTesting([this](const std::string& line) {
      std::lock_guard lock(log_mu_);
      log_.push_back(line);
    });
    server_ = std::make_unique<TestServer>();
  }
  void TearDown() override {
    server_.reset();
    log::SetSinkForTesting(nullptr);
    clock::ResetForTesting();
  }

  std::uint16_t port() const { return server_->port(); }

  // Captured "[WS]" lines, without their date prefix.
  std::vector<std::string> WsLines() {
    std::lock_guard lock(log_mu_);
    std::vector<std::string> out;
    for (const std::string& l : log_) {
      auto at = l.find("[WS]");
      if (at != std::string::npos) out.push_back(l.substr(at, l.size() - at - 1));
    }
    return out;
  }
  int CountLines(const std::string& needle) {
    auto lines = WsLines();
    return static_cast<int>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != l.npos; }));
  }
  void WaitForLine(const std::string& needle, int count = 1) {
    ASSERT_TRUE(Eventually([&] { return CountLines(needle) >= count; })) << "no log line: " << needle;
  }

  std::unique_ptr<WsClient> Open(const std::string& target, HeaderList headers = {}) {
    auto c = std::make_unique<WsClient>(port());
    EXPECT_TRUE(c->Connect(target, std::move(headers))) << target << ": " << c->error();
    return c;
  }
  // A student socket, once the hub has registered it.
  std::unique_ptr<WsClient> Student(std::int64_t id, const std::string& extra = "") {
    const std::string line = "[WS] Student " + std::to_string(id) + " registered";
    int before = CountLines(line);
    auto c = Open("/ws?studentId=" + std::to_string(id) + extra);
    WaitForLine(line, before + 1);
    return c;
  }
  static std::string TokenFor(std::uint64_t staffId) {
    models::StaffAccount a;
    a.id = staffId;
    a.email = "staff" + std::to_string(staffId) + "@school.edu.vn";
    return auth::IssueToken(a);
  }
  // A teacher panel, once registered; addr receives its address in the hub.
  std::unique_ptr<WsClient> Teacher(std::uint64_t staffId, std::string* addr = nullptr) {
    const std::string line = "[WS] Teacher registered";
    int before = CountLines(line);
    auto c = Open("/ws?role=teacher&token=" + TokenFor(staffId));
    WaitForLine(line, before + 1);
    if (addr) {
      std::string last;
      for (const std::string& l : WsLines())
        if (l.find(line) != l.npos) last = l;
      std::smatch m;
      if (std::regex_search(last, m, std::regex(R"(Address: ([^,]+), Staff)"))) *addr = m[1];
    }
    return c;
  }
  void Subscribe(WsClient& teacher, const json& studentId, const char* event = "teacher:subscribe") {
    ASSERT_TRUE(teacher.SendText(Envelope(event, {{"studentId", studentId}})));
  }
  // Closes a socket and waits until the hub has let it go.
  void CloseStudent(std::unique_ptr<WsClient>& c, std::int64_t id) {
    const std::string line = "[WS] Student " + std::to_string(id);
    int before = CountLines(line + " disconnected") + CountLines(line + ": replaced connection closed");
    c->Close();
    c.reset();
    ASSERT_TRUE(Eventually([&] {
      return CountLines(line + " disconnected") + CountLines(line + ": replaced connection closed") > before;
    }));
  }
  void CloseTeacher(std::unique_ptr<WsClient>& c, const std::string& addr) {
    c->Close();
    c.reset();
    WaitForLine("[WS] Teacher " + addr + " disconnected");
  }

  // The next message of a student (teacher) socket is a marker pushed now:
  // nothing else was queued for it before.
  void ExpectNothingMoreForStudent(WsClient& c, std::int64_t id) {
    int n = ++markers_;
    Hub().PushChatToStudent(id, {{"marker", n}});
    Msg m = Next(c);
    EXPECT_EQ(m.event, "chat:message") << m.raw;
    EXPECT_EQ(m.data.value("marker", 0), n) << m.raw;
  }
  void ExpectNothingMoreForTeacher(WsClient& c, std::uint64_t staffId) {
    int n = ++markers_;
    json marker = {{"marker", n}};
    Hub().PushChatToStaff(staffId, marker);
    Msg m = Next(c);
    EXPECT_EQ(m.event, "chat:message") << m.raw;
    EXPECT_EQ(m.data.value("marker", 0), n) << m.raw;
  }

  std::unique_ptr<TestServer> server_;
  testsupport::ScopedEnv env_{{"JWT_SECRET", "ws-test-secret"}};
  std::mutex log_mu_;
  std::vector<std::string> log_;
  int markers_ = 0;
};

TEST_F(WsHubTest, RegistrationPresenceAndTheClassInSession) {
  // Student 501 belongs to class 77, in session now; 502 belongs to no class.
  models::ClassStudent member{77, 501};
  db::Insert(Db(), member);
  models::ClassSchedule row;
  row.class_rk_id = 77;
  row.day_of_week = db::scheduleDayIndex(kNow);
  row.start_time = "00:00";
  row.end_time = "23:59";
  db::Insert(Db(), row);

  auto anonymous = Open("/ws");
  WaitForLine("[WS] Student 0 registered");
  EXPECT_TRUE(Hub().IsStudentOnline(0));
  EXPECT_EQ(Hub().GetOnlineStudentIDs(0), std::vector<std::int64_t>{0});

  auto inSession = Student(501, "&classId=5");
  auto noClass = Student(502, "&classId=5");
  auto other = Open("/ws?role=observer&studentId=503");  // a role that is registered nowhere
  EXPECT_EQ(Hub().GetOnlineStudentIDs(77), std::vector<std::int64_t>{501});
  EXPECT_EQ(Hub().GetOnlineStudentIDs(5), std::vector<std::int64_t>{502});
  EXPECT_TRUE(Hub().GetOnlineStudentIDs(12345).empty());
  EXPECT_EQ(CountLines("[WS] Student 0 registered (Address: 127.0.0.1:"), 1);
  EXPECT_EQ(CountLines(", Class: 77)"), 1);  // student 501
  EXPECT_EQ(CountLines(", Class: 5)"), 1);   // student 502

  CloseStudent(inSession, 501);
  EXPECT_FALSE(Hub().IsStudentOnline(501));
  EXPECT_TRUE(Hub().GetOnlineStudentIDs(77).empty());
  EXPECT_TRUE(other->SendText("{}"));
  EXPECT_FALSE(Hub().IsStudentOnline(503));
  EXPECT_EQ(Hub().counts().students, 2u);  // 0 and 502
  EXPECT_EQ(Hub().counts().teachers, 0u);
}

// Opens /ws by hand and reads what follows the 101 answer: the close
// frame's code and reason, or -1 when no close frame came.
std::pair<int, std::string> CloseAfterUpgrade(std::uint16_t port, const std::string& target,
                                              const std::string& headers = "") {
  RawConnection raw(port);
  raw.Send("GET " + target +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
           headers + "\r\n");
  std::string got = raw.ReadUntil("invalid staff token");
  if (got.rfind("HTTP/1.1 101", 0) != 0) return {-1, got.substr(0, 40)};
  std::string frame = got.substr(got.find("\r\n\r\n") + 4);
  if (frame.size() < 4 || static_cast<unsigned char>(frame[0]) != 0x88) return {-1, ""};
  std::size_t len = static_cast<unsigned char>(frame[1]) & 0x7f;
  int code = static_cast<unsigned char>(frame[2]) << 8 | static_cast<unsigned char>(frame[3]);
  return {code, frame.substr(4, len - 2)};
}

TEST_F(WsHubTest, ATeacherNeedsAValidStaffToken) {
  std::string foreign, expired;
  {
    testsupport::ScopedEnv other{{"JWT_SECRET", "another-secret"}};
    foreign = TokenFor(5);
  }
  clock::SetForTesting(kNow - std::chrono::seconds(auth::kTokenLifetimeSeconds));
  expired = TokenFor(5);
  clock::SetForTesting(kNow);
  const std::string valid = TokenFor(5);

  struct Refused {
    std::string target, headers;
  } refused[] = {
      {"/ws?role=teacher&staffId=5", ""},
      {"/ws?role=teacher&token=", ""},
      {"/ws?role=teacher&token=not.a.token", ""},
      {"/ws?role=teacher&token=" + foreign, ""},
      {"/ws?role=teacher&token=" + expired, ""},
      {"/ws?role=teacher", "Authorization: Bearer " + foreign + "\r\n"},
      {"/ws?role=teacher", "Authorization: " + valid + "\r\n"},  // not a bearer header
      // A bearer header decides, even next to a good query token.
      {"/ws?role=teacher&token=" + valid, "Authorization: Bearer nope\r\n"},
  };
  for (const Refused& r : refused) {
    auto [code, reason] = CloseAfterUpgrade(port(), r.target, r.headers);
    EXPECT_EQ(code, 1008) << r.target << " " << r.headers;
    EXPECT_EQ(reason, "invalid staff token") << r.target << " " << r.headers;
  }
  EXPECT_EQ(CountLines("[WS] Teacher connection refused"), 8);
  EXPECT_EQ(CountLines("[WS] Teacher registered"), 0);
  EXPECT_EQ(Hub().counts().teachers, 0u);

  // Header and query forms; the staff id is the token's, not the query's.
  auto byHeader = Open("/ws?role=teacher&staffId=9", {{"Authorization", "Bearer " + valid}});
  auto byQuery = Open("/ws?role=teacher&staffId=9&token=" + valid);
  WaitForLine("[WS] Teacher registered", 2);
  for (const std::string& l : WsLines()) {
    if (l.find("Teacher registered") == l.npos) continue;
    EXPECT_TRUE(std::regex_match(l, std::regex(R"(\[WS\] Teacher registered \(Address: 127\.0\.0\.1:\d+, Staff: 5\))")))
        << l;
  }
  json chat = {{"id", 1}};
  Hub().PushChatToStaff(5, chat);
  EXPECT_EQ(Next(*byHeader).data, chat);
  EXPECT_EQ(Next(*byQuery).data, chat);
}

TEST_F(WsHubTest, SubscribersStartAndStopAStudentsStreams) {
  auto student = Student(7);
  auto probe = Student(8);  // shows that a teacher's earlier events were handled
  std::string addr1, addr2;
  auto t1 = Teacher(1, &addr1);
  auto t2 = Teacher(2, &addr2);

  // Every subscribe event starts the streams, a repeated one too; the list
  // holds the teacher once, so each frame reaches it once.
  Subscribe(*t1, 7);
  EXPECT_EQ(NextEvents(*student, 2), kStart);
  Subscribe(*t1, 7);
  EXPECT_EQ(NextEvents(*student, 2), kStart);
  EXPECT_EQ(CountLines("[WS] Teacher " + addr1 + " subscribed to student 7 stream"), 1);
  for (int i = 1; i <= 2; ++i)
    ASSERT_TRUE(student->SendText(Envelope("screenshot_stream_frame", {{"imageBuffer", i}})));
  EXPECT_EQ(Next(*t1).data, json({{"imageBuffer", 1}, {"studentId", 7}}));
  EXPECT_EQ(Next(*t1).data, json({{"imageBuffer", 2}, {"studentId", 7}}));

  Subscribe(*t2, 7);
  EXPECT_EQ(NextEvents(*student, 2), kStart);

  // The first of two watchers leaving stops nothing...
  Subscribe(*t1, 7, "teacher:unsubscribe");
  Subscribe(*t1, 8);
  EXPECT_EQ(NextEvents(*probe, 2), kStart);
  ExpectNothingMoreForStudent(*student, 7);
  // ...the last one stops both streams.
  Subscribe(*t2, 7, "teacher:unsubscribe");
  EXPECT_EQ(NextEvents(*student, 2), kStop);
  EXPECT_EQ(CountLines("[WS] Student 7 has no more proctor subscribers. Stopping streams."), 1);
  EXPECT_EQ(Hub().counts().watched, 1u);  // student 8

  // A teacher disconnecting is a last watcher leaving too.
  CloseTeacher(t1, addr1);
  EXPECT_EQ(NextEvents(*probe, 2), kStop);
}

TEST_F(WsHubTest, WatchersOfAnOfflineStudentAndOfOneThatLeaves) {
  std::string addr;
  auto teacher = Teacher(1, &addr);
  Subscribe(*teacher, 7);
  WaitForLine("[WS] Teacher " + addr + " subscribed to student 7 stream");

  // Connecting while watched: both start commands at once.
  auto student = Student(7);
  EXPECT_EQ(NextEvents(*student, 2), kStart);
  EXPECT_EQ(CountLines("[WS] Student 7 has active subscribers. Sent start stream commands."), 1);

  // Leaving tells the watchers and forgets them.
  CloseStudent(student, 7);
  Msg stopped = Next(*teacher);
  EXPECT_EQ(stopped.raw, "{\"event\":\"teacher:stream-stopped\",\"data\":{\"studentId\":7}}\n");
  EXPECT_EQ(Hub().counts().watched, 0u);

  student = Student(7);
  ExpectNothingMoreForStudent(*student, 7);
  Subscribe(*teacher, 7);
  EXPECT_EQ(NextEvents(*student, 2), kStart);
}

TEST_F(WsHubTest, FramesReachEveryWatcherAsReceived) {
  auto student = Student(7);
  auto unwatched = Student(8);
  auto t1 = Teacher(1);
  auto t2 = Teacher(2);
  Subscribe(*t1, 7);
  Subscribe(*t2, 7);
  EXPECT_EQ(NextEvents(*student, 4), (std::vector<std::string>{kStart[0], kStart[1], kStart[0], kStart[1]}));

  ASSERT_TRUE(student->SendText(R"({"event":"screenshot_stream_frame","data":{"imageBuffer":"iVBOR","t":1}})"));
  ASSERT_TRUE(student->SendBinary(R"({"event":"webcam_stream_frame","data":{"imageBuffer":{"b":[1,2]}}})"));
  ASSERT_TRUE(student->SendText(R"({"event":"webcam_stream_frame","data":null})"));
  for (WsClient* t : {t1.get(), t2.get()}) {
    EXPECT_EQ(Next(*t).raw,
              "{\"event\":\"teacher:screenshot-stream-frame\",\"data\":{\"imageBuffer\":\"iVBOR\",\"studentId\":7}}\n");
    EXPECT_EQ(Next(*t).raw,
              "{\"event\":\"teacher:webcam-stream-frame\",\"data\":{\"imageBuffer\":{\"b\":[1,2]},\"studentId\":7}}\n");
    EXPECT_EQ(Next(*t).raw, "{\"event\":\"teacher:webcam-stream-frame\",\"data\":{\"imageBuffer\":null,\"studentId\":7}}\n");
  }

  // Frames of a student nobody watches go nowhere.
  ASSERT_TRUE(unwatched->SendText(Envelope("screenshot_stream_frame", {{"imageBuffer", "x"}})));
  CloseStudent(unwatched, 8);
  ExpectNothingMoreForTeacher(*t1, 1);
  ExpectNothingMoreForTeacher(*t2, 2);
}

TEST_F(WsHubTest, OnlyTeachersSubscribeAndOnlyToAProperStudentId) {
  auto student = Student(7);
  auto probe = Student(8);
  auto teacher = Teacher(1);

  // Ignored forms, each followed by a subscription to the probe that shows
  // it was handled.
  const json ignored[] = {"7a", "", " 7", "0x7", true, json::object(), json::array({7}), nullptr, 0, -7, 0.5};
  for (const json& id : ignored) {
    Subscribe(*teacher, id);
    Subscribe(*teacher, 8);
    EXPECT_EQ(NextEvents(*probe, 2), kStart) << id;
  }
  // Messages that are no envelope change nothing and keep the socket open.
  for (const char* junk : {"hello", "[1,2]", R"({"event":"teacher:subscribe","data":[7]})",
                           R"({"event":"teacher:subscribe","data":{"studentId":7},)", R"({"event":"teacher:other","data":{"studentId":7}})"}) {
    ASSERT_TRUE(teacher->SendText(junk));
  }
  ASSERT_TRUE(teacher->SendBinary("\x01\x02\xff"));
  Subscribe(*teacher, 8);
  EXPECT_EQ(NextEvents(*probe, 2), kStart);
  ExpectNothingMoreForStudent(*student, 7);

  // From a student socket a subscribe event is nothing.
  auto other = Student(9);
  ASSERT_TRUE(other->SendText(Envelope("teacher:subscribe", {{"studentId", 7}})));
  CloseStudent(other, 9);
  ExpectNothingMoreForStudent(*student, 7);

  // Accepted forms: a string of digits, a number cut to its integer part
  // (text and binary frames alike).
  Subscribe(*teacher, "7");
  EXPECT_EQ(NextEvents(*student, 2), kStart);
  ASSERT_TRUE(teacher->SendBinary(Envelope("teacher:subscribe", {{"studentId", 7.9}})));
  EXPECT_EQ(NextEvents(*student, 2), kStart);
}

TEST_F(WsHubTest, ChatAndExamPushes) {
  auto student = Student(7);
  auto panelA = Teacher(5);
  auto panelB = Teacher(5);  // the same staff member in a second tab
  auto otherStaff = Teacher(6);

  json fromStudent = {{"id", 3}, {"staffId", 5}, {"studentRkId", 7}, {"senderRole", "student"}, {"body", "Em chào cô"}};
  Hub().PushChatToStaff(5, fromStudent);
  EXPECT_EQ(fromStudent["targetStaffId"], 5);  // the caller's object carries it
  for (WsClient* panel : {panelA.get(), panelB.get()}) {
    Msg m = Next(*panel);
    EXPECT_EQ(m.event, "chat:message");
    EXPECT_EQ(m.data, fromStudent);
    EXPECT_NE(m.raw.find("\"body\":\"Em chào cô\",\"id\":3,\"senderRole\":\"student\",\"staffId\":5,"
                         "\"studentRkId\":7,\"targetStaffId\":5}}\n"),
              std::string::npos)
        << m.raw;
  }
  // Another staff member's panel never sees it.
  ExpectNothingMoreForTeacher(*otherStaff, 6);

  json none;
  Hub().PushChatToStaff(6, none);  // no object given: a new one
  EXPECT_EQ(Next(*otherStaff).raw, "{\"event\":\"chat:message\",\"data\":{\"targetStaffId\":6}}\n");

  json toStudent = {{"id", 4}, {"senderRole", "staff"}, {"body", "Chào em"}};
  Hub().PushChatToStudent(7, toStudent);
  json paper = {{"examRoomId", 2}, {"examName", "Giữa kỳ"}, {"paperId", 9}, {"paperTitle", "Đề 1"},
                {"paperSentAt", "2026-03-04T10:00:00+07:00"}};
  Hub().PushExamToStudent(7, paper);
  Hub().PushExamToStudent(8, paper);  // offline: dropped
  Msg chat = Next(*student);
  EXPECT_EQ(chat.event, "chat:message");
  EXPECT_EQ(chat.data, toStudent);
  Msg exam = Next(*student);
  EXPECT_EQ(exam.event, "exam:paper-sent");
  EXPECT_EQ(exam.data, paper);
}

TEST_F(WsHubTest, AnEarlierConnectionClosingKeepsTheNewerOne) {
  auto older = Student(7);
  auto newer = Student(7);
  auto teacher = Teacher(1);
  Subscribe(*teacher, 7);
  EXPECT_EQ(NextEvents(*newer, 2), kStart);

  CloseStudent(older, 7);
  EXPECT_EQ(CountLines("[WS] Student 7: replaced connection closed"), 1);
  EXPECT_TRUE(Hub().IsStudentOnline(7));
  // Still watched: the next thing the teacher gets is the newer one's frame.
  ASSERT_TRUE(newer->SendText(Envelope("webcam_stream_frame", {{"imageBuffer", "still here"}})));
  Msg m = Next(*teacher);
  EXPECT_EQ(m.event, "teacher:webcam-stream-frame");
  EXPECT_EQ(m.data["imageBuffer"], "still here");
}

TEST_F(WsHubTest, AnOversizedMessageClosesTheSocket) {
  auto student = Student(7);
  student->SendText(std::string((8u << 20) + 1, 'x'));  // may fail half-way: the server hangs up
  EXPECT_EQ(Next(*student).event.rfind("<none", 0), 0u);
  WaitForLine("[WS] Student 7 disconnected");
  EXPECT_FALSE(Hub().IsStudentOnline(7));
}

TEST_F(WsHubTest, AWatcherThatStopsReadingDoesNotHoldUpTheOthers) {
  auto student = Student(7);
  auto fast = Teacher(1);
  auto stuck = Teacher(2);  // never reads until the end
  Subscribe(*fast, 7);
  Subscribe(*stuck, 7);
  EXPECT_EQ(NextEvents(*student, 4), (std::vector<std::string>{kStart[0], kStart[1], kStart[0], kStart[1]}));

  // 32 MiB of frames: far more than the socket buffers of the stuck watcher hold.
  constexpr int kFrames = 64;
  const std::string pad(512 << 10, 'A');
  for (int i = 0; i < kFrames; ++i) {
    ASSERT_TRUE(student->SendText(Envelope("screenshot_stream_frame", {{"imageBuffer", std::to_string(i) + ":" + pad}})));
    Msg m = Next(*fast);
    ASSERT_EQ(m.event, "teacher:screenshot-stream-frame") << "frame " << i;
    ASSERT_EQ(m.data["imageBuffer"].get<std::string>().substr(0, std::to_string(i).size() + 1), std::to_string(i) + ":");
  }

  // The stuck watcher lost frames, not order, and the newest one waited for
  // it: the student leaving puts "teacher:stream-stopped" after it.
  CloseStudent(student, 7);
  std::vector<int> seen;
  for (;;) {
    Msg m = Next(*stuck);
    if (m.event != "teacher:screenshot-stream-frame") {
      EXPECT_EQ(m.event, "teacher:stream-stopped");
      break;
    }
    seen.push_back(std::stoi(m.data["imageBuffer"].get<std::string>()));
  }
  ASSERT_FALSE(seen.empty());
  EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
  EXPECT_EQ(seen.back(), kFrames - 1);
  EXPECT_LT(seen.size(), static_cast<std::size_t>(kFrames));
}

TEST_F(WsHubTest, ASocketThatNeverReadsItsMessagesIsClosed) {
  auto reader = Teacher(1);
  auto stuck = Teacher(1);
  ASSERT_EQ(Hub().counts().teachers, 2u);
  json chat = {{"body", std::string(16 << 10, 'x')}};
  // Chat messages are never dropped; thousands of them pile up for the
  // stuck panel until it is closed, while the other panel reads them all.
  // The pushes keep pace with the reading panel.
  constexpr int kMessages = 3000;
  std::atomic<int> read{0};
  std::thread drain([&] {
    for (; read < kMessages; ++read) {
      if (Next(*reader).event != "chat:message") {
        ADD_FAILURE() << "message " << read << " missing";
        read = kMessages + 1;
        return;
      }
    }
  });
  for (int i = 0; i < kMessages; ++i) {
    while (read < i - 64) std::this_thread::yield();
    Hub().PushChatToStaff(1, chat);
  }
  drain.join();
  WaitForLine("its outgoing queue is full");
  EXPECT_TRUE(Eventually([] { return Hub().counts().teachers == 1; }));
}

}  // namespace
}  // namespace tolvane
