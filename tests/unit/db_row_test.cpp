// Lenient conversions of result rows.
#include <gtest/gtest.h>

#include "support/scoped_env.h"

#include <cstdlib>
#include <ctime>

#include "db/db.h"

namespace tolvane::db {
namespace {

// Wraps one value in a one-column row named v.
Row One(Value v) {
  auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"v"});
  return Row(names, {std::move(v)});
}

TEST(Row, NumbersFromEveryKind) {
  struct Case {
    Value v;
    std::int64_t i;
    std::uint64_t u;
    double d;
    bool b;
    std::string s;
  };
  // Each case lists what Int, Uint, Double, Bool and Str give. Negative and non-numeric values
  // give 0 as unsigned, and UINT64_MAX clamps to INT64_MAX as signed. Doubles truncate, and text
  // is parsed after trimming while Str returns it untouched. Bool reads "TRUE" as true, yet the
  // numeric getters give 0 for it.
  const Case cases[] = {
      {std::monostate{}, 0, 0, 0, false, ""},
      {std::int64_t{-5}, -5, 0, -5, true, "-5"},
      {std::uint64_t{18446744073709551615ull}, 9223372036854775807, 18446744073709551615ull, 1.8446744073709552e19,
       true, "18446744073709551615"},
      {2.75, 2, 2, 2.75, true, "2.75"},
      {true, 1, 1, 1, true, "1"},
      {std::string("42"), 42, 42, 42, true, "42"},
      {std::string(" 12.50 "), 12, 12, 12.5, true, " 12.50 "},  // DECIMAL arrives as text
      {std::string("-3"), -3, 0, -3, true, "-3"},
      {std::string("1e3"), 1000, 1000, 1000, true, "1e3"},
      {std::string("0"), 0, 0, 0, false, "0"},
      {std::string("TRUE"), 0, 0, 0, true, "TRUE"},
      {std::string("abc"), 0, 0, 0, false, "abc"},
      {std::string(""), 0, 0, 0, false, ""},
  };
  for (const Case& c : cases) {
    Row r = One(c.v);
    // Labels each failure with the value's text, since one loop covers every case.
    SCOPED_TRACE(r.Str(0));
    EXPECT_EQ(r.Int(0), c.i);
    EXPECT_EQ(r.Uint(0), c.u);
    EXPECT_DOUBLE_EQ(r.Double(0), c.d);
    EXPECT_EQ(r.Bool(0), c.b);
    EXPECT_EQ(r.Str(0), c.s);
  }
}

TEST(Row, OptionalsAndNames) {
  auto names = std::make_shared<std::vector<std::string>>(std::vector<std::string>{"id", "Name", "at"});
  Row r(names, {std::uint64_t{9}, std::monostate{}, Time{}});
  EXPECT_EQ(r.OptUint(0), std::optional<std::uint64_t>(9));
  EXPECT_EQ(r.OptStr(1), std::nullopt);
  EXPECT_EQ(r.OptInt(1), std::nullopt);
  EXPECT_EQ(r.OptTime(1), std::nullopt);
  // A stored Time counts as present, even the zero one; only monostate counts as absent.
  EXPECT_EQ(r.OptTime(2), std::optional<Time>(Time{}));
  EXPECT_EQ(r.Uint("id"), 9u);
  EXPECT_EQ(r.Index("name"), 1u);  // column names match without regard to case
  EXPECT_THROW(r.Index("missing"), Error);
  // at checks the index and throws std::out_of_range, while Index throws db::Error for an unknown
  // name.
  EXPECT_THROW(r.at(3), std::out_of_range);
}

using testsupport::InZone;

TEST(Row, TimesReadAsLocalWallClock) {
  InZone zone("Asia/Ho_Chi_Minh");  // UTC+7, no daylight saving
  using namespace std::chrono;
  const Time want = Time(seconds(1714959000) + milliseconds(123));  // 2024-05-06T01:30:00.123Z
  struct Case {
    std::string text;
    Time t;
  };
  // Text is read as wall-clock time in the zone: 08:30 at UTC+7 is 01:30 UTC, 1714959000. A bare
  // date means local midnight, 8 h 30 min earlier. Zero dates and unparsable text give Time{}.
  const Case cases[] = {
      {"2024-05-06 08:30:00.123", want},
      {"2024-05-06T08:30:00.123", want},
      {"2024-05-06 08:30:00", Time(seconds(1714959000))},
      {"2024-05-06", Time(seconds(1714959000 - 8 * 3600 - 30 * 60))},
      {"0000-00-00 00:00:00", Time{}},
      {"not a time", Time{}},
  };
  for (const Case& c : cases) EXPECT_EQ(One(c.text).TimeAt(0), c.t) << c.text;
  // Str prints a Time in local time with six fractional digits.
  EXPECT_EQ(One(want).Str(0), "2024-05-06 08:30:00.123000");
  // An integer is not read as a time; it gives Time{}.
  EXPECT_EQ(One(std::int64_t{5}).TimeAt(0), Time{});
}

TEST(Error, TextsAndKinds) {
  Error dup(1062, "23000", "Duplicate entry 'x' for key 'k'");
  EXPECT_STREQ(dup.what(), "Error 1062 (23000): Duplicate entry 'x' for key 'k'");
  EXPECT_TRUE(dup.IsDuplicateKey());
  EXPECT_FALSE(dup.IsConnectionError());
  // Each of these codes counts as a connection error.
  for (unsigned code : {2002u, 2003u, 2006u, 2013u, 2055u, 1927u}) EXPECT_TRUE(Error(code, "HY000", "x").IsConnectionError());
  // The prefixed error keeps the wrapped error's text and code.
  Error wrapped("failed to create database: ", dup);
  EXPECT_STREQ(wrapped.what(), "failed to create database: Error 1062 (23000): Duplicate entry 'x' for key 'k'");
  EXPECT_EQ(wrapped.code(), 1062u);
  EXPECT_EQ(Error("plain").code(), 0u);
}

TEST(QuoteIdent, DoublesBackticks) {
  EXPECT_EQ(QuoteIdent("classes"), "`classes`");
  // A backtick inside the name is doubled, so it stays part of the identifier.
  EXPECT_EQ(QuoteIdent("a`b"), "`a``b`");
}

}  // namespace
}  // namespace tolvane::db
