// Wi-Fi access points: clients report the one they are on into a pool that
// staff browse; staff pick the accepted ones (the school network); clients
// fetch the accepted list and enforce it when it is not empty. Access points
// are identified by their hardware address (BSSID); names serve for display
// and search.
#pragma once

#include <string>
#include <string_view>

#include "db/db.h"
#include "http/router.h"

namespace tolvane::handlers {

http::Handler GetStudentWifiPolicyHandler(db::DB& db);  // GET    /api/student/wifi-policy
http::Handler ReportWifiHandler(db::DB& db);            // POST   /api/student/report-wifi
http::Handler ListWifiPoolHandler(db::DB& db);          // GET    /api/wifi-pool?q=&limit=
http::Handler ListAcceptedWifisHandler(db::DB& db);     // GET    /api/network/accepted-wifis
http::Handler SaveAcceptedWifisHandler(db::DB& db);     // POST   /api/network/accepted-wifis
http::Handler AddAcceptedWifiHandler(db::DB& db);       // POST   /api/network/accepted-wifis/add
http::Handler DeleteAcceptedWifiHandler(db::DB& db);    // DELETE /api/network/accepted-wifis/:id

// The network name with white space removed at both ends; case kept.
std::string normalizeSSID(std::string_view ssid);
// normalizeSSID in lower case: the comparison key of a name.
std::string ssidKey(std::string_view ssid);
// The hexadecimal digits of an address in lower case, in order; everything
// else dropped. A valid key has exactly 12 digits.
std::string bssidKey(std::string_view bssid);
// "aa:bb:cc:dd:ee:ff" when the address has exactly 12 hexadecimal digits,
// otherwise the text trimmed (which never has a valid key).
std::string normalizeBSSID(std::string_view bssid);

}  // namespace tolvane::handlers
