/*
 * Locates "?" placeholders by scanning SQL and stepping over quoted runs and comments, and Expand
 * uses those offsets to widen each list parameter into a parenthesized run of placeholders. Expand
 * collects pointers to the scalar values in binding order, so the Params must stay alive while the
 * result is used. When no parameter is a list, the text is kept unchanged and neither the scan nor
 * the count check runs.
 */
#include "db/sql_text.h"

namespace tolvane::db::sqltext {

std::vector<size_t> Placeholders(std::string_view sql) {
  std::vector<size_t> out;
  const size_t n = sql.size();
  size_t i = 0;
  while (i < n) {
    const char c = sql[i];
    if (c == '\'' || c == '"' || c == '`') {
      // A quoted run; a doubled quote simply closes and reopens it.
      const char q = c;
      ++i;
      while (i < n && sql[i] != q) {
        // Inside '..' and "..", a backslash also skips the next character, so \' does not end the
        // run; backticks have no escapes.
        if (sql[i] == '\\' && q != '`' && i + 1 < n) ++i;
        ++i;
      }
      // An unterminated quote leaves i at n + 1, which ends the outer loop.
      ++i;  // past the closing quote (or the end)
    } else if (c == '#') {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-' &&
               (i + 2 == n || static_cast<unsigned char>(sql[i + 2]) <= ' ')) {
      while (i < n && sql[i] != '\n') ++i;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      size_t end = sql.find("*/", i + 2);
      i = end == std::string_view::npos ? n : end + 2;
    } else {
      // Only a "?" outside quotes and comments reaches this branch.
      if (c == '?') out.push_back(i);
      ++i;
    }
  }
  return out;
}

Expanded Expand(std::string_view sql, const Params& params) {
  Expanded out;
  bool any_list = false;
  size_t count = 0;
  for (const Param& p : params) {
    any_list = any_list || p.is_list;
    count += p.is_list ? p.list.size() : 1;
  }
  out.values.reserve(count);
  // Without lists the values simply follow params order, and no placeholder count is checked.
  if (!any_list) {
    out.sql.assign(sql);
    for (const Param& p : params) out.values.push_back(&p.value);
    return out;
  }

  std::vector<size_t> marks = Placeholders(sql);
  if (marks.size() != params.size())
    throw Error("sql: the statement has " + std::to_string(marks.size()) + " placeholders but " +
                std::to_string(params.size()) + " parameters were given");
  // Reserves about three extra bytes per value for the ", ?" pieces.
  out.sql.reserve(sql.size() + 3 * count);
  size_t from = 0;
  for (size_t k = 0; k < marks.size(); ++k) {
    // For "a IN ? AND b = ?" with list {1, 2} and scalar 5, marks are 5 and 15, the text becomes
    // "a IN (?, ?) AND b = ?" and the values are 1, 2, 5.
    out.sql.append(sql.substr(from, marks[k] - from));
    from = marks[k] + 1;
    const Param& p = params[k];
    if (!p.is_list) {
      out.sql.push_back('?');
      out.values.push_back(&p.value);
    } else if (p.list.empty()) {
      // An empty list gives "IN (NULL)", which stays valid SQL and matches no row.
      out.sql.append("(NULL)");
    } else {
      out.sql.push_back('(');
      for (size_t j = 0; j < p.list.size(); ++j) {
        out.sql.append(j == 0 ? "?" : ", ?");
        out.values.push_back(&p.list[j]);
      }
      out.sql.push_back(')');
    }
  }
  out.sql.append(sql.substr(from));
  return out;
}

}  // namespace tolvane::db::sqltext
