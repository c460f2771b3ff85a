// Placeholder handling of SQL texts, kept apart from the connection code so
// that it can be tested without a server.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/db.h"

namespace tolvane::db::sqltext {

// Byte offsets of the "?" placeholders of sql. Question marks inside string
// literals ('..', ".."; backslash escapes and doubled quotes understood),
// quoted identifiers (`..`) and comments ("-- " and "#" to the end of the
// line, "/* .. */") are not placeholders.
std::vector<size_t> Placeholders(std::string_view sql);

// A statement ready for binding: the SQL text with every list parameter's
// "?" widened to "(?, ?, ?)" ("(NULL)" for an empty list), and the scalar
// values in placeholder order. The values point into the Params given, which
// must outlive the result.
struct Expanded {
  std::string sql;
  std::vector<const Value*> values;
};

// Throws db::Error when list parameters are used and the number of
// placeholders differs from the number of parameters.
Expanded Expand(std::string_view sql, const Params& params);

}  // namespace tolvane::db::sqltext
