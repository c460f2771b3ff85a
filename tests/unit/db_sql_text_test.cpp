// Placeholder scanning and list expansion of SQL texts.
#include <gtest/gtest.h>

#include "db/sql_text.h"

namespace tolvane::db {
namespace {

TEST(SqlText, PlaceholdersOutsideQuotesAndComments) {
  struct Case {
    const char* sql;
    std::vector<size_t> want;
  };
  const Case cases[] = {
      {"SELECT ?", {7}},
      {"a = ? AND b IN ?", {4, 15}},
      {"x = '?' AND y = ?", {16}},
      {"x = 'it''s ?' AND y = ?", {22}},
      {R"(x = 'a\'?' AND y = ?)", {19}},
      {R"(x = "?" AND y = ?)", {16}},
      {"`we?ird` = ?", {11}},
      {"`a``?` = ?", {9}},
      {"a = ? -- what?\n AND b = ?", {4, 24}},
      {"a = ? # why?\n AND b = ?", {4, 22}},
      {"a = ? /* huh? */ AND b = ?", {4, 25}},
      {"a = 5--?", {7}},  // "--" without a blank after it is two minus signs
      {"x = 'unterminated ?", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sqltext::Placeholders(c.sql), c.want) << c.sql;
}

// Expanded holds pointers to values; this copies them out so they can be compared.
std::vector<Value> Values(const sqltext::Expanded& e) {
  std::vector<Value> out;
  for (const Value* v : e.values) out.push_back(*v);
  return out;
}

TEST(SqlText, ListsExpandToTheirLength) {
  // Each list parameter becomes a parenthesised run of ?s, and its elements are spliced into the
  // values at its place. The quoted ? is left alone.
  Params params{std::int64_t{7}, std::vector<std::int64_t>{1, 2, 3}, "x"};
  auto e = sqltext::Expand("a = ? AND b IN ? AND c = '?' AND d = ?", params);
  EXPECT_EQ(e.sql, "a = ? AND b IN (?, ?, ?) AND c = '?' AND d = ?");
  EXPECT_EQ(Values(e), (std::vector<Value>{std::int64_t{7}, std::int64_t{1}, std::int64_t{2}, std::int64_t{3},
                                           std::string("x")}));

  Params one{std::vector<std::string>{"only"}};
  EXPECT_EQ(sqltext::Expand("k IN ?", one).sql, "k IN (?)");

  Params none{std::vector<std::int64_t>{}};
  auto empty = sqltext::Expand("k IN ? AND 1", none);
  // An empty list becomes (NULL) with no values, so IN matches nothing while the SQL stays valid.
  EXPECT_EQ(empty.sql, "k IN (NULL) AND 1");
  EXPECT_TRUE(empty.values.empty());
}

TEST(SqlText, ScalarsOnlyLeaveTheTextAlone) {
  // Without lists the text is not scanned: the server counts placeholders.
  Params params{1, 2};
  auto e = sqltext::Expand("a = ? AND b = '?'", params);
  EXPECT_EQ(e.sql, "a = ? AND b = '?'");
  EXPECT_EQ(e.values.size(), 2u);
}

TEST(SqlText, CountMismatchWithListsThrows) {
  // There are two parameters but only one placeholder in the text.
  Params params{std::vector<int>{1}, 2};
  EXPECT_THROW(sqltext::Expand("a IN ?", params), Error);
}

}  // namespace
}  // namespace tolvane::db
