// The hub's tables without sockets: peers that record what they are sent.
// The protocol over real connections is tested in integration/ws_*.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "util/log.h"
#include "websocket/hub.h"

namespace tolvane::websocket {
namespace {

using nlohmann::json;

// Records every frame a hub sends instead of writing to a socket, so tests can inspect exactly
// what each client received; a mutex guards both vectors.
class RecordingPeer : public Peer {
 public:
  void Send(Frame frame, std::optional<StreamTag> stream) override {
    std::lock_guard lock(mu_);
    frames_.push_back(frame);
    stream_.push_back(stream);
  }
  // The events received so far, and forgets them.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    std::vector<std::string> events;
    // Each frame is parsed as JSON and only its "event" name is kept; clearing both vectors means
    // the next call sees only later sends.
    for (const Frame& f : frames_) events.push_back(json::parse(*f)["event"].get<std::string>());
    frames_.clear();
    stream_.clear();
    return events;
  }
  std::vector<Frame> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  std::vector<std::optional<StreamTag>> streams() {
    std::lock_guard lock(mu_);
    return stream_;
  }

 private:
  std::mutex mu_;
  std::vector<Frame> frames_;
  // Index-aligned with frames_: stream_[i] is the tag passed with frames_[i], and Take clears both
  // together to keep them aligned.
  std::vector<std::optional<StreamTag>> stream_;
};

struct Socket {
  std::shared_ptr<RecordingPeer> peer = std::make_shared<RecordingPeer>();
  std::shared_ptr<SocketClient> client = std::make_shared<SocketClient>();
};

class WsHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Discards log output during each test; TearDown passes nullptr to undo this.
    log::SetSinkForTesting([](const std::string&) {});
  }
  void TearDown() override { log::SetSinkForTesting(nullptr); }

  static Socket Student(std::int64_t id, std::int64_t cls = 0, std::string addr = "") {
    Socket s;
    // Pointing conn at the recording peer is what routes the hub's sends into that peer.
    s.client->conn = s.peer;
    s.client->role = "student";
    s.client->student_id = id;
    s.client->class_id = cls;
    s.client->addr = addr.empty() ? "10.0.0." + std::to_string(id) + ":4000" : addr;
    return s;
  }
  static Socket Teacher(std::string addr, std::uint64_t staff = 1) {
    Socket s;
    s.client->conn = s.peer;
    s.client->role = "teacher";
    s.client->staff_id = staff;
    s.client->addr = std::move(addr);
    return s;
  }

  WsHub hub;
};

using Events = std::vector<std::string>;
// Order matters: Take returns events in send order, and EXPECT_EQ compares whole vectors.
const Events kStart = {"start_screenshot_stream", "start_webcam_stream"};
const Events kStop = {"stop_screenshot_stream", "stop_webcam_stream"};

TEST_F(WsHubTest, AnEarlierConnectionClosingLeavesTheNewerOneAndItsWatchers) {
  Socket older = Student(7, 1, "10.0.0.7:1111");
  Socket newer = Student(7, 2, "10.0.0.7:2222");
  Socket teacher = Teacher("10.0.1.1:5000");
  hub.Register(teacher.client);
  hub.Register(older.client);
  hub.Register(newer.client);
  // Both connections share student id 7, but only the newer one receives the start events.
  hub.Subscribe(teacher.client->addr, 7);
  EXPECT_EQ(newer.peer->Take(), kStart);
  EXPECT_EQ(older.peer->Take(), Events{});

  hub.Unregister(older.client);
  EXPECT_TRUE(hub.IsStudentOnline(7));
  EXPECT_EQ(hub.GetOnlineStudentIDs(2), std::vector<std::int64_t>{7});
  // Closing the older duplicate must not end the stream the teacher is watching.
  EXPECT_EQ(teacher.peer->Take(), Events{});  // no "teacher:stream-stopped"
  hub.RelayFrame(7, "screenshot_stream_frame", json{{"imageBuffer", "x"}});
  EXPECT_EQ(teacher.peer->Take(), Events{"teacher:screenshot-stream-frame"});

  hub.Unregister(newer.client);
  EXPECT_FALSE(hub.IsStudentOnline(7));
  EXPECT_EQ(teacher.peer->Take(), Events{"teacher:stream-stopped"});
}

TEST_F(WsHubTest, ATeacherLeavingStopsOnlyTheStreamsItWasTheLastWatcherOf) {
  Socket a = Student(1), b = Student(2);
  Socket t1 = Teacher("10.0.1.1:5000"), t2 = Teacher("10.0.1.2:5000");
  // t1 watches students 1, 2 and the offline student 3, and t2 watches only student 2, so t1 is
  // the last watcher of student 1 alone.
  for (Socket* s : {&a, &b, &t1, &t2}) hub.Register(s->client);
  hub.Subscribe(t1.client->addr, 1);
  hub.Subscribe(t1.client->addr, 2);
  hub.Subscribe(t2.client->addr, 2);
  hub.Subscribe(t1.client->addr, 3);  // offline student
  // Drops the start events from subscribing so the later checks see only the stop events.
  a.peer->Take();
  b.peer->Take();

  hub.Unregister(t1.client);
  EXPECT_EQ(a.peer->Take(), kStop);
  EXPECT_EQ(b.peer->Take(), Events{});
  EXPECT_EQ(hub.counts().watched, 1u);  // student 2, watched by t2

  // A teacher address that never subscribed leaves the list as it was.
  hub.Unsubscribe("10.9.9.9:1", 2);
  EXPECT_EQ(b.peer->Take(), Events{});
  hub.Unsubscribe(t2.client->addr, 2);
  EXPECT_EQ(b.peer->Take(), kStop);
  EXPECT_EQ(hub.counts().watched, 0u);
}

TEST_F(WsHubTest, AFrameIsEncodedOnceForAllWatchersAndMayBeDropped) {
  Socket s = Student(5);
  Socket t1 = Teacher("10.0.1.1:5000"), t2 = Teacher("[::1]:5000"), other = Teacher("10.0.1.3:5000");
  for (Socket* x : {&s, &t1, &t2, &other}) hub.Register(x->client);
  hub.Subscribe(t1.client->addr, 5);
  hub.Subscribe(t2.client->addr, 5);

  hub.RelayFrame(5, "webcam_stream_frame", json{{"imageBuffer", {1, 2}}, {"junk", true}});
  auto f1 = t1.peer->frames(), f2 = t2.peer->frames();
  ASSERT_EQ(f1.size(), 1u);
  ASSERT_EQ(f2.size(), 1u);
  // Equal pointers show that both teachers received the same encoded buffer, not two separate
  // encodings.
  EXPECT_EQ(f1[0].get(), f2[0].get());
  // The unknown "junk" field is not forwarded, and studentId is added to the data.
  EXPECT_EQ(*f1[0], "{\"event\":\"teacher:webcam-stream-frame\",\"data\":{\"imageBuffer\":[1,2],\"studentId\":5}}\n");
  ASSERT_EQ(t1.peer->streams().size(), 1u);
  // The relayed frame carries the student's tag, with true; the test name ties this to frames that
  // may be dropped.
  EXPECT_EQ(t1.peer->streams()[0], (StreamTag{5, true}));
  EXPECT_TRUE(other.peer->frames().empty());

  // Other messages to teachers are never droppable.
  hub.Unregister(s.client);
  // The second send is the stream-stopped notice from unregistering, and it comes with no tag.
  ASSERT_EQ(t1.peer->streams().size(), 2u);
  EXPECT_FALSE(t1.peer->streams()[1].has_value());
}

}  // namespace
}  // namespace tolvane::websocket
