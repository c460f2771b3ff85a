// Keyword texts, process keys and the built-in base list.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "handlers/app_policy.h"
#include "handlers/student_status.h"

namespace tolvane {
namespace {

using namespace handlers;

// Splits on commas without trimming and keeps empty pieces between commas. getline yields no final
// empty piece after a trailing comma.
std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  std::string piece;
  std::stringstream in{std::string(s)};
  while (std::getline(in, piece, ',')) out.push_back(piece);
  return out;
}

// normalizeKeywordCSV trims each piece, lower-cases it beyond ASCII as well, drops empty pieces
// and later duplicates, and joins the rest with ", ". For example, "b,a,B,c,A" keeps first
// occurrences and gives "b, a, c".
TEST(KeywordCSV, NormalForm) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"  Chrome.exe , zalo,, CHROME.EXE", "chrome.exe, zalo"},
      {" , ,  ,", ""},
      {"", ""},
      {"Zalo", "zalo"},
      {"b,a,B,c,A", "b, a, c"},
      {"ĐIỆN.exe,điện.EXE", "điện.exe"},  // lower case beyond ASCII
      {"x,\u00a0x\u3000", "x"},            // Unicode blanks trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeKeywordCSV(c.in), c.out) << c.in;
}

// processKey trims and lower-cases. processKeyword also strips one trailing ".exe", so ".exe"
// gives "" and "a.exe.exe" keeps "a.exe".
TEST(ProcessNames, KeyAndKeyword) {
  struct {
    const char* name;
    const char* key;
    const char* keyword;
  } cases[] = {
      {"Zalo.EXE", "zalo.exe", "zalo"},
      {"  Code.exe\t", "code.exe", "code"},
      {".exe", ".exe", ""},
      {" .EXE ", ".exe", ""},
      {"firefox", "firefox", "firefox"},
      {"a.exe.exe", "a.exe.exe", "a.exe"},  // one ".exe" only
      {"exe", "exe", "exe"},
      {"ÉDITEUR.EXE", "éditeur.exe", "éditeur"},    // as the legacy import folded names
      {"\u00a0Ω-TOOL\u2003", "ω-tool", "ω-tool"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(processKey(c.name), c.key) << c.name;
    EXPECT_EQ(processKeyword(c.name), c.keyword) << c.name;
  }
}

// The base list is pinned exactly: its length in bytes, its 371 pieces, the first and last entry
// and the only two repeated entries. It is not normalised, which is why "Xorg" and "xorg" both
// occur.
TEST(BaseAllowedKeywords, ExactText) {
  EXPECT_EQ(baseAllowedKeywords.size(), 4283u);
  std::vector<std::string> entries = Split(baseAllowedKeywords);
  ASSERT_EQ(entries.size(), 371u);
  EXPECT_EQ(entries.front(), "explorer.exe");
  EXPECT_EQ(entries.back(), "tolvane_v1.0");
  std::map<std::string, int> count;
  for (const auto& e : entries) {
    EXPECT_FALSE(e.empty());
    ++count[e];
  }
  std::map<std::string, int> repeated;
  for (const auto& [e, n] : count)
    if (n > 1) repeated[e] = n;
  EXPECT_EQ(repeated, (std::map<std::string, int>{{"chsime.exe", 2}, {"xorg", 2}}));
  // A few entries whose exact spelling matters to clients.
  for (const char* e : {"exposé", "Xorg", "nisSrv.exe", "mDNSResponder", "system events", "ibus-", "pinyin - simplified",
                        "WebKitWebProcess", "geforce experience.exe"})
    EXPECT_EQ(count.count(e), 1u) << e;
}

// An empty input gives the base list alone. Otherwise the input is kept untouched and the base
// list follows one comma with no space.
TEST(BaseAllowedKeywords, AppendedAfterAComma) {
  EXPECT_EQ(withBaseKeywords(""), baseAllowedKeywords);
  EXPECT_EQ(withBaseKeywords("Zalo, Chrome"), "Zalo, Chrome," + std::string(baseAllowedKeywords));
}

// Codes 1 to 4 have their own labels. Every other code, including 0 and negative ones, gets the
// label of code 0.
TEST(AttendanceLabels, Fallback) {
  const std::pair<std::int64_t, const char*> cases[] = {
      {1, "Nghỉ có phép"}, {2, "Nghỉ nửa buổi"}, {3, "Đi học muộn"}, {4, "Đi học đầy đủ"},
      {0, "Nghỉ không phép"}, {5, "Nghỉ không phép"}, {-1, "Nghỉ không phép"},
  };
  for (const auto& [code, label] : cases) EXPECT_EQ(attendanceLabelFallback(code), label) << code;
}

}  // namespace
}  // namespace tolvane
