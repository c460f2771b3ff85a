// The socket protocol's pure pieces: query parameters, the teacher's token,
// incoming envelopes, student ids of subscribe events, outgoing envelopes.
#include <gtest/gtest.h>

#include <string>

#include "websocket/hub.h"
#include "websocket/protocol.h"

namespace tolvane::websocket {
namespace {

using nlohmann::json;

struct ParamsCase {
  const char* target;
  const char* role;
  std::int64_t student;
  std::int64_t cls;
  std::uint64_t staff;
  const char* token;
};

TEST(WsProtocol, ConnectParams) {
  const ParamsCase cases[] = {
      {"/ws", "student", 0, 0, 0, ""},
      {"/ws?", "student", 0, 0, 0, ""},
      {"/ws?role=teacher&studentId=12&classId=-3&staffId=7&token=a.b.c", "teacher", 12, -3, 7, "a.b.c"},
      // Empty values count as absent.
      {"/ws?role=&studentId=&classId=&staffId=", "student", 0, 0, 0, ""},
      // Role is taken as given, case and all.
      {"/ws?role=Teacher", "Teacher", 0, 0, 0, ""},
      // Text that is not a decimal number of the type reads as 0.
      {"/ws?studentId=12a&classId=0x10&staffId=-1", "student", 0, 0, 0, ""},
      {"/ws?studentId=%2012&classId=1.5&staffId=+4", "student", 0, 0, 0, ""},
      {"/ws?studentId=9223372036854775808&classId=-9223372036854775808&staffId=18446744073709551616", "student",
       0, INT64_MIN, 0, ""},
      {"/ws?studentId=%2B12&classId=9223372036854775807&staffId=18446744073709551615", "student", 12, INT64_MAX,
       UINT64_MAX, ""},
      // The first occurrence counts, even when it is empty.
      {"/ws?studentId=5&studentId=6&role=&role=teacher", "student", 5, 0, 0, ""},
      // Percent-decoding of names and values.
      {"/ws?%72ole=teacher&token=a%2Bb+c", "teacher", 0, 0, 0, "a+b c"},
  };
  for (const ParamsCase& c : cases) {
    ConnectParams p = ParseConnectParams(c.target);
    EXPECT_EQ(p.role, c.role) << c.target;
    EXPECT_EQ(p.student_id, c.student) << c.target;
    EXPECT_EQ(p.class_id, c.cls) << c.target;
    EXPECT_EQ(p.staff_id, c.staff) << c.target;
    EXPECT_EQ(p.token, c.token) << c.target;
  }
}

TEST(WsProtocol, TeacherTokenPrefersTheBearerHeader) {
  EXPECT_EQ(TeacherToken("Bearer abc", "q"), "abc");
  EXPECT_EQ(TeacherToken("Bearer  abc  ", ""), "abc");
  // A bearer header without a token does not fall back to the query.
  EXPECT_EQ(TeacherToken("Bearer", "q"), "");
  // Anything else is no bearer header.
  EXPECT_EQ(TeacherToken("bearer abc", "q"), "q");
  EXPECT_EQ(TeacherToken("Basic abc", "q"), "q");
  EXPECT_EQ(TeacherToken("", "q"), "q");
}

TEST(WsProtocol, EventStudentID) {
  const std::pair<const char*, std::int64_t> cases[] = {
      {R"({"studentId": 42})", 42},
      {R"({"studentId": 42.9})", 42},
      {R"({"studentId": -3})", -3},
      {R"({"studentId": -0.5})", 0},
      {R"({"studentId": 4.2e3})", 4200},
      {R"({"studentId": "42"})", 42},
      {R"({"studentId": "+42"})", 42},
      {R"({"studentId": "4x"})", 0},
      {R"({"studentId": " 42"})", 0},
      {R"({"studentId": "4.2"})", 0},
      {R"({"studentId": ""})", 0},
      {R"({"studentId": true})", 0},
      {R"({"studentId": null})", 0},
      {R"({"studentId": {"id": 4}})", 0},
      {R"({"studentId": [4]})", 0},
      {R"({"studentId": 1e300})", 0},
      {R"({"studentId": 9223372036854775807})", INT64_MAX},
      {R"({"studentId": 9223372036854775808})", 0},
      {R"({"other": 4})", 0},
      {"null", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(EventStudentID(json::parse(text)), want) << text;
}

TEST(WsProtocol, DecodeEnvelope) {
  auto full = DecodeEnvelope(R"({"event":"teacher:subscribe","data":{"studentId":7},"extra":1})");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->event, "teacher:subscribe");
  EXPECT_EQ(full->data, json({{"studentId", 7}}));

  for (const char* text : {R"({"event":"x","data":null})", R"({"event":"x"})", R"({"data":{}})", "{}",
                           R"({"event":null})"}) {
    EXPECT_TRUE(DecodeEnvelope(text)) << text;
  }
  for (const char* text : {"", "hello", "[1]", "\"x\"", "7", "null", R"({"event":"x","data":[1]})",
                           R"({"event":"x","data":"s"})", R"({"event":7})", R"({"event":"x"} trailing)",
                           R"({"event":"x")"}) {
    EXPECT_FALSE(DecodeEnvelope(text)) << text;
  }
}

TEST(WsProtocol, EncodeMessageWritesEventFirstDataSortedAndALineFeed) {
  EXPECT_EQ(*EncodeMessage("start_screenshot_stream", nullptr), "{\"event\":\"start_screenshot_stream\",\"data\":null}\n");
  json data = {{"zeta", 1}, {"alpha", {{"y", 2}, {"b", 3}}}, {"mid", "é"}};
  EXPECT_EQ(*EncodeMessage("chat:message", data),
            "{\"event\":\"chat:message\",\"data\":{\"alpha\":{\"b\":3,\"y\":2},\"mid\":\"é\",\"zeta\":1}}\n");
  // Invalid UTF-8 in a text does not lose the message.
  EXPECT_EQ(*EncodeMessage("e", json{{"t", std::string("a\xff")}}), "{\"event\":\"e\",\"data\":{\"t\":\"a\xEF\xBF\xBD\"}}\n");
}

}  // namespace
}  // namespace tolvane::websocket
