#pragma once

namespace tolvane::db {
class DB;
}

namespace tolvane::handlers {

// Called by the scheduled-send loop every 30 seconds: ends rooms whose window
// has passed and delivers the papers whose scheduled time has come.
void ProcessScheduledExamSends(db::DB& db);

}  // namespace tolvane::handlers
