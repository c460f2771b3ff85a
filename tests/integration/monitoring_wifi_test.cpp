// The Wi-Fi pool, the accepted list and the client's policy over real HTTP.
#include "monitoring_fixture.h"

namespace tolvane::monitoringtest {
namespace {

using models::AcceptedWifi;
using models::WifiPoolEntry;

class WifiTest : public MonitoringTest {
 protected:
  // Student 0 stands for a report without a student.
  static json Report(const std::string& ssid, const std::string& bssid, std::int64_t student = 0) {
    return {{"studentRkId", student}, {"ssid", ssid}, {"bssid", bssid}};
  }
  static std::vector<WifiPoolEntry> Pool() { return db::From<WifiPoolEntry>(Db()).Order("id ASC").Find(); }
  static std::vector<AcceptedWifi> Accepted() { return db::From<AcceptedWifi>(Db()).Order("id ASC").Find(); }
  // Staff routes that take a body need both the token and the JSON content type.
  static HeaderList StaffJSON() {
    HeaderList h = Staff();
    h.emplace_back("Content-Type", "application/json");
    return h;
  }
  // Wraps the pairs as {"items": [{"ssid", "bssid"}, ...]}, the body the accepted-list save
  // expects.
  static json Items(std::initializer_list<std::pair<const char*, const char*>> aps) {
    json items = json::array();
    for (const auto& [ssid, bssid] : aps) items.push_back({{"ssid", ssid}, {"bssid", bssid}});
    return {{"items", items}};
  }
};

// "AA-BB-CC-DD-EE-FF" and "aa:bb:cc:dd:ee:ff" give the same key, "aabbccddeeff", so the second
// report updates the first row. The name key is trimmed and lowercased, for example "lab b".
TEST_F(WifiTest, ReportsOfOneAddressShareARow) {
  TestServer server;
  SetNow("2024-05-06 08:00:00");
  auto first = server.client().PostJSON("/api/student/report-wifi", Report("  Lab A ", "AA-BB-CC-DD-EE-FF", 11));
  ASSERT_EQ(first.status, 200) << first.body;
  SetNow("2024-05-06 08:05:00");
  auto second = server.client().PostJSON("/api/student/report-wifi", Report("Lab B", "aa:bb:cc:dd:ee:ff", 0));
  ASSERT_EQ(second.status, 200) << second.body;

  json data = second.json()["data"];
  EXPECT_EQ(second.json()["ok"], true);
  EXPECT_EQ(data["hitCount"], 2);
  EXPECT_EQ(data["ssid"], "Lab B");  // the name follows the latest report
  // The address is answered in lowercase colon form, whichever notation was reported.
  EXPECT_EQ(data["bssid"], "aa:bb:cc:dd:ee:ff");
  EXPECT_EQ(data["lastStudentRkId"], 11);  // a report without a student keeps the last one
  EXPECT_EQ(data["lastSeenAt"], "2024-05-06T08:05:00+07:00");
  EXPECT_EQ(data["createdAt"], "2024-05-06T08:00:00+07:00");
  // The stored keys are never exposed in the JSON.
  EXPECT_FALSE(data.contains("ssidKey") || data.contains("bssidKey") || data.contains("ssid_key"));
  auto pool = Pool();
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].ssid_key, "lab b");
  EXPECT_EQ(pool[0].bssid_key, "aabbccddeeff");

  // A first report without a student stores 0, which JSON leaves out.
  auto other = server.client().PostJSON("/api/student/report-wifi", Report("Cafe", "11:22:33:44:55:66"));
  EXPECT_FALSE(other.json()["data"].contains("lastStudentRkId"));
}

TEST_F(WifiTest, InvalidAccessPointsAndBodies) {
  TestServer server;
  // An address with eleven hex digits, one with seven groups, a blank name and a missing address
  // all fail validation. A non-string address or a non-object body fail parsing. Both routes
  // answer the same way, and nothing is stored.
  const std::pair<std::string, const char*> cases[] = {
      {Report("Lab", "AA:BB:CC:DD:EE:F").dump(), "ssid and valid bssid are required"},
      {Report("Lab", "AA:BB:CC:DD:EE:FF:0").dump(), "ssid and valid bssid are required"},
      {Report(" \t ", "AA:BB:CC:DD:EE:FF").dump(), "ssid and valid bssid are required"},
      {R"({"ssid": "Lab"})", "ssid and valid bssid are required"},
      {R"({"ssid": "Lab", "bssid": 42})", "Invalid payload"},
      {"[1]", "Invalid payload"},
  };
  for (const auto& [body, message] : cases) {
    for (const char* path : {"/api/student/report-wifi", "/api/network/accepted-wifis/add"}) {
      auto r = server.client().Request("POST", path, body, StaffJSON());
      EXPECT_EQ(r.status, 400) << path << " " << body;
      EXPECT_EQ(r.json(), json({{"error", message}})) << path << " " << body;
    }
  }
  EXPECT_TRUE(Pool().empty());
  EXPECT_TRUE(Accepted().empty());
}

TEST_F(WifiTest, ConcurrentFirstReportsMergeIntoOneRow) {
  TestServer server;
  InParallel(server, 50, 10, [](HttpClient& client, int i) {
    // Dash groups of two and dot groups of four normalise to the same key, so all 50 reports, sent
    // from 10 threads, count toward one row.
    auto r = client.PostJSON("/api/student/report-wifi", Report("Lab", i % 2 ? "AA-BB-CC-00-11-22" : "aabb.cc00.1122", i + 1));
    EXPECT_EQ(r.status, 200) << r.body;
  });
  auto pool = Pool();
  ASSERT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool[0].hit_count, 50);
}

TEST_F(WifiTest, PolicyFollowsTheAcceptedList) {
  TestServer server;
  auto policy = [&] {
    auto r = server.client().Get("/api/student/wifi-policy");
    EXPECT_EQ(r.status, 200);
    return r;
  };
  auto empty = policy();
  // The raw body is compared, so the null acceptedSsids and the key order are fixed as well.
  EXPECT_EQ(empty.body, R"({"acceptedSsids":null,"enforce":false,"accepted":[]})");

  // "Zeta again" repeats Zeta's address in dotted form and is dropped, keeping the first. The
  // empty name and the short address are dropped too, so 2 of the 5 items are saved.
  auto saved = server.client().Request(
      "POST", "/api/network/accepted-wifis",
      Items({{"Zeta", "AA:BB:CC:DD:EE:01"}, {"Alpha", "aa-bb-cc-dd-ee-02"}, {"Zeta again", "aabb.ccdd.ee01"},
             {"", "AA:BB:CC:DD:EE:03"}, {"Short", "AA:BB"}})
          .dump(),
      StaffJSON());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json(), json({{"ok", true}, {"count", 2}}));
  // The accepted list comes back ordered by name, with Alpha before Zeta although it was saved
  // second.
  EXPECT_EQ(policy().json(), json({{"acceptedSsids", nullptr},
                                   {"enforce", true},
                                   {"accepted",
                                    {{{"ssid", "Alpha"}, {"bssid", "aa:bb:cc:dd:ee:02"}},
                                     {{"ssid", "Zeta"}, {"bssid", "aa:bb:cc:dd:ee:01"}}}}}));

  // Rows without a valid key (legacy data) are left out of the policy but listed for staff.
  AcceptedWifi legacy;
  legacy.ssid = "Old";
  legacy.bssid = "old";
  // "0" is not a valid key, so this row stays out of the policy while staff still see it in the
  // list, ordered by name.
  legacy.bssid_key = "0";
  db::Insert(Db(), legacy);
  EXPECT_EQ(policy().json()["accepted"].size(), 2u);
  auto listed = server.client().Get("/api/network/accepted-wifis", Staff());
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.json()["data"].size(), 3u);
  EXPECT_EQ(listed.json()["data"][0]["ssid"], "Alpha");
  EXPECT_EQ(listed.json()["data"][1]["ssid"], "Old");
  EXPECT_FALSE(listed.json()["data"][0].contains("bssidKey"));

  // Saving an empty list switches enforcement off.
  ASSERT_EQ(server.client().Request("POST", "/api/network/accepted-wifis", R"({"items": []})", StaffJSON()).status, 200);
  EXPECT_EQ(policy().json()["enforce"], false);
}

TEST_F(WifiTest, FailedSaveLeavesThePreviousListWhole) {
  TestServer server;
  ASSERT_EQ(server.client()
                .Request("POST", "/api/network/accepted-wifis",
                         Items({{"A", "aa:aa:aa:aa:aa:01"}, {"B", "aa:aa:aa:aa:aa:02"}}).dump(), StaffJSON())
                .status,
            200);
  // The second item's name is longer than its column: the insert fails.
  json items = Items({{"C", "aa:aa:aa:aa:aa:03"}});
  // Three hundred characters exceed the name column, so the second insert fails after the first
  // one succeeded.
  items["items"].push_back({{"ssid", std::string(300, 'x')}, {"bssid", "aa:aa:aa:aa:aa:04"}});
  auto r = server.client().Request("POST", "/api/network/accepted-wifis", items.dump(), StaffJSON());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.json()["error"].get<std::string>().rfind("Error 1406", 0), 0u) << r.body;
  auto rows = Accepted();
  // Neither new item is kept and the old two remain, so a save replaces the list completely or not
  // at all.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ssid, "A");
  EXPECT_EQ(rows[1].ssid, "B");

  // Unparsable bodies, a non-array items value, a non-string name and a non-object item are all
  // refused before anything is written.
  for (const char* body : {"{", R"({"items": {"ssid": "A"}})", R"({"items": [{"ssid": 1}]})", R"({"items": [3]})"}) {
    auto bad = server.client().Request("POST", "/api/network/accepted-wifis", body, StaffJSON());
    EXPECT_EQ(bad.status, 400) << body;
    EXPECT_EQ(bad.json(), json({{"error", "Invalid payload"}})) << body;
  }
  EXPECT_EQ(Accepted().size(), 2u);
}

TEST_F(WifiTest, AddKeepsAnExistingRowAndDeleteIsIdempotent) {
  TestServer server;
  auto add = [&](const char* ssid, const char* bssid) {
    return server.client().Request("POST", "/api/network/accepted-wifis/add",
                                   json({{"ssid", ssid}, {"bssid", bssid}}).dump(), StaffJSON());
  };
  // The name is trimmed and the address is turned into lowercase colon form before storing.
  auto created = add(" School ", "AA-BB-CC-DD-EE-FF");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(created.json()["data"]["ssid"], "School");
  EXPECT_EQ(created.json()["data"]["bssid"], "aa:bb:cc:dd:ee:ff");
  // The same address in another notation finds the stored row and returns it unchanged, without
  // renaming it.
  auto again = add("Renamed", "aa:bb:cc:dd:ee:ff");
  ASSERT_EQ(again.status, 200);
  EXPECT_EQ(again.json()["data"], created.json()["data"]);  // the stored row, old name
  ASSERT_EQ(Accepted().size(), 1u);

  // Zero, non-numeric and negative ids are refused before any lookup.
  for (const char* id : {"0", "abc", "-1"}) {
    auto r = server.client().Request("DELETE", std::string("/api/network/accepted-wifis/") + id, "", Staff());
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.json(), json({{"error", "invalid id"}})) << id;
  }
  // Deleting an id with no row still answers ok, so repeated deletes are harmless.
  auto missing = server.client().Request("DELETE", "/api/network/accepted-wifis/999", "", Staff());
  EXPECT_EQ(missing.json(), json({{"ok", true}}));
  EXPECT_EQ(Accepted().size(), 1u);
  const std::string path = "/api/network/accepted-wifis/" + std::to_string(Accepted()[0].id);
  EXPECT_EQ(server.client().Request("DELETE", path, "", Staff()).json(), json({{"ok", true}}));
  EXPECT_TRUE(Accepted().empty());
}

TEST_F(WifiTest, PoolListSearchesAndLimits) {
  TestServer server;
  SetNow("2024-05-06 08:00:00");
  // Lab_1 gets 3 hits and Lab-2 gets 1. Cafe also gets 1, one second later, which places it ahead
  // of Lab-2 in the list.
  for (int i = 0; i < 3; ++i) server.client().PostJSON("/api/student/report-wifi", Report("Lab_1", "00:00:00:00:00:01"));
  server.client().PostJSON("/api/student/report-wifi", Report("Lab-2", "00:00:00:00:00:02"));
  clock::AdvanceForTesting(std::chrono::seconds(1));
  server.client().PostJSON("/api/student/report-wifi", Report("Cafe", "CC:00:00:00:00:03"));
  // A key of "abc" is not valid, so this row is hidden despite its 99 hits.
  WifiPoolEntry legacy;
  legacy.ssid = "Legacy Lab";
  legacy.bssid = "x";
  legacy.bssid_key = "abc";
  legacy.hit_count = 99;
  db::Insert(Db(), legacy);

  auto list = [&](const std::string& query) {
    auto r = server.client().Get("/api/wifi-pool" + query, Staff());
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> names;
    const json body = r.json();
    for (const auto& row : body["data"]) names.push_back(row["ssid"]);
    return std::make_pair(names, body);
  };
  // By hit count, then the latest seen; rows without a valid key are left out.
  EXPECT_EQ(list("").first, (std::vector<std::string>{"Lab_1", "Cafe", "Lab-2"}));
  EXPECT_EQ(list("").second["limit"], 50);
  EXPECT_EQ(list("").second["q"], "");
  // The query is trimmed, echoed back as "lab" and matched case-insensitively.
  EXPECT_EQ(list("?q=%20lab%20").first, (std::vector<std::string>{"Lab_1", "Lab-2"}));
  EXPECT_EQ(list("?q=%20lab%20").second["q"], "lab");
  // Cafe's key is "cc0000000003", so a piece of the address finds it.
  EXPECT_EQ(list("?q=cc0000").first, (std::vector<std::string>{"Cafe"}));  // the key matches too
  // The "_" in the query matched the "-" in "Lab-2".
  EXPECT_EQ(list("?q=lab_").first, (std::vector<std::string>{"Lab_1", "Lab-2"}));  // "_" is a pattern character
  // A limit of 0 or less, an unreadable limit or a limit above 200 all fall back to 50; 500 is not
  // capped at 200. A limit of 1 and a limit of 200 are used as given.
  for (const auto& [query, limit] : std::vector<std::pair<std::string, int>>{
           {"?limit=500", 50}, {"?limit=0", 50}, {"?limit=-1", 50}, {"?limit=x", 50}, {"?limit=200", 200}, {"?limit=1", 1}})
    EXPECT_EQ(list(query).second["limit"], limit) << query;
  EXPECT_EQ(list("?limit=1").first.size(), 1u);
}

}  // namespace
}  // namespace tolvane::monitoringtest
