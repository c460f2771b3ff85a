// Schema migration, run once at every start before anything else uses the
// database.
#pragma once

#include "db/db.h"

namespace tolvane::db {

// Brings the database to the schema of models::AllTables():
//  1. drops the Wi-Fi tables of the old SSID-only layout (accepted_wifis
//     without id or bssid_key, wifi_pool without bssid_key) so that step 2
//     recreates them;
//  2. creates missing tables, adds missing columns and indexes, and alters
//     columns whose type, size, nullability or default differ. Columns and
//     indexes that the records do not declare are left alone; nothing is
//     dropped. The current schema is read from information_schema once, and
//     an up-to-date database gets no DDL at all;
//  3. deletes Wi-Fi rows without a valid address (failures ignored);
//  4. folds a legacy discovered_apps table into app_pool and drops it.
// Throws db::Error with the first error that ends the migration.
void AutoMigrate(DB& db);

}  // namespace tolvane::db
