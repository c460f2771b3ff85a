// Normalisation of access points and the network list of a session row.
#include <gtest/gtest.h>

#include "handlers/session_logs.h"
#include "handlers/wifi_policy.h"

namespace tolvane {
namespace {

using namespace handlers;

TEST(WifiNormalize, Addresses) {
  struct {
    const char* in;
    const char* display;
    const char* key;
  } cases[] = {
      {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff", "aabbccddeeff"},
      {"aabb.ccdd.eeff", "aa:bb:cc:dd:ee:ff", "aabbccddeeff"},
      {"  AA:BB:CC:DD:EE:FF  ", "aa:bb:cc:dd:ee:ff", "aabbccddeeff"},
      {"0a1B2c3D4e5F", "0a:1b:2c:3d:4e:5f", "0a1b2c3d4e5f"},
      {"aa:bb:cc:dd:ee:fg:zz", "aa:bb:cc:dd:ee:fg:zz", "aabbccddeef"},  // g, z are not digits: 11 left
      {" AA:BB:CC:DD:EE:F ", "AA:BB:CC:DD:EE:F", "aabbccddeef"},             // 11 digits: trimmed, case kept
      {"AA:BB:CC:DD:EE:FF:0", "AA:BB:CC:DD:EE:FF:0", "aabbccddeeff0"},       // 13 digits
      {"aa:bb:cc:dd:ee:ff\u00e9", "aa:bb:cc:dd:ee:ff", "aabbccddeeff"},       // non-ASCII dropped
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeBSSID(c.in), c.display) << c.in;
    EXPECT_EQ(bssidKey(c.in), c.key) << c.in;
  }
}

TEST(WifiNormalize, Names) {
  struct {
    const char* in;
    const char* name;
    const char* key;
  } cases[] = {
      {"  School-WiFi \t", "School-WiFi", "school-wifi"},
      {"\u00a0Phòng Máy ĐẠI\u3000", "Phòng Máy ĐẠI", "phòng máy đại"},
      {"   ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeSSID(c.in), c.name) << c.in;
    EXPECT_EQ(ssidKey(c.in), c.key) << c.in;
  }
}

TEST(SessionWifiList, DistinctNamesInFirstReportedOrder) {
  struct {
    const char* list;
    const char* name;
    const char* out;
  } cases[] = {
      {"", "A", "A"},
      {"A", "B", "A,B"},
      {"A,B", "A", "A,B"},
      {"A, B", "B", "A, B"},           // pieces are trimmed before comparing
      {" A ,B", "A", " A ,B"},
      {"A,B", "a", "A,B,a"},           // letter case counts
      {"A,B", " A", "A,B, A"},         // the reported name is not trimmed
      {"A,B", "A,B", "A,B,A,B"},       // a name with a comma never equals a piece
      {"A,B", "", "A,B"},              // nothing reported
      {"  ", "A", "  ,A"},             // a blank list is not an empty one
      {"Cafe\u00a0,B", "Cafe", "Cafe\u00a0,B"},  // Unicode blanks trimmed too
  };
  for (const auto& c : cases) EXPECT_EQ(wifiListWith(c.list, c.name), c.out) << c.list << " + " << c.name;
}

}  // namespace
}  // namespace tolvane
