// All records of the schema. Each record names its table (TableName, which
// every query uses) and declares its columns once in Meta(): types, sizes,
// nullability, defaults, indexes and JSON keys. db::ToJSON(record) gives the
// JSON form that handlers return for a row.
#pragma once

#include <vector>

#include "models/classes.h"
#include "models/exams.h"
#include "models/help.h"
#include "models/monitoring.h"
#include "models/staff.h"

namespace tolvane::models {

// The 27 tables in migration order.
const std::vector<const db::TableSchema*>& AllTables();

}  // namespace tolvane::models
