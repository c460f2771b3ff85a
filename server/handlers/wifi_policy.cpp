// Pool rows count reports from every client at once: the hit count is raised
// by one INSERT ... ON DUPLICATE KEY UPDATE on the unique bssid_key, so
// concurrent reports of one access point all count, and two first reports of
// a new access point end in one row instead of one of them failing.
//
// The accepted list is replaced in one transaction: a save that fails half
// way leaves the previous list whole, and clients that fetch the policy
// meanwhile see the old list until the new one is committed, never an empty
// or partial one.
#include "handlers/wifi_policy.h"

#include <set>

#include "db/orm.h"
#include "handlers/common.h"
#include "http/context.h"
#include "http/json_body.h"
#include "models/models.h"
#include "util/timefmt.h"
#include "util/unicode.h"

namespace tolvane::handlers {
namespace {

using models::AcceptedWifi;
using models::WifiPoolEntry;

constexpr const char* kInvalidPayload = "Invalid payload";
constexpr const char* kInvalidAccessPoint = "ssid and valid bssid are required";
// Filters the client policy and the pool listing down to rows whose key holds the 12 hex digits of
// a full BSSID.
constexpr const char* kValidKey = "bssid_key <> '' AND LENGTH(bssid_key) = 12";

// A repeat report of a known bssid_key adds one hit and refreshes the names and last-seen time.
// COALESCE makes a NULL count continue from 0, and a student id of 0 or below keeps the earlier
// last_student_rk_id.
constexpr const char* kUpsertPool =
    "INSERT INTO wifi_pool (created_at, updated_at, ssid, ssid_key, bssid, bssid_key, hit_count, last_seen_at,"
    " last_student_rk_id) VALUES (?, ?, ?, ?, ?, ?, 1, ?, ?)"
    " ON DUPLICATE KEY UPDATE"
    " hit_count = COALESCE(hit_count, 0) + 1,"
    " last_seen_at = VALUES(last_seen_at),"
    " ssid = VALUES(ssid),"
    " ssid_key = VALUES(ssid_key),"
    " bssid = VALUES(bssid),"
    " last_student_rk_id = IF(VALUES(last_student_rk_id) > 0, VALUES(last_student_rk_id), last_student_rk_id),"
    " updated_at = VALUES(updated_at)";

// Rows per INSERT when the accepted list is rebuilt.
constexpr size_t kInsertBatch = 500;

// An access point after normalisation.
struct AccessPoint {
  // ssid is the trimmed name and ssid_key its lowercase form. bssid is the colon-separated form,
  // and bssid_key holds its 12 lowercase hex digits, which the tables use as the unique key.
  std::string ssid, ssid_key, bssid, bssid_key;
  // "AA-BB-CC-DD-EE-FF" passes, while "AA:BB:CC" gives a 6-digit key and fails. A name that trims
  // to empty also fails.
  bool valid() const { return !ssid_key.empty() && bssid_key.size() == 12; }
};

// The keys are derived from the normalised values, so the stored keys match the stored display
// forms.
AccessPoint Normalize(std::string_view ssid, std::string_view bssid) {
  AccessPoint ap;
  ap.ssid = normalizeSSID(ssid);
  ap.ssid_key = util::ToLowerUnicode(ap.ssid);
  ap.bssid = normalizeBSSID(bssid);
  ap.bssid_key = bssidKey(ap.bssid);
  return ap;
}

// Only the four access-point fields and created_at are set; the id and any other fields keep
// AcceptedWifi's defaults.
AcceptedWifi ToAccepted(const AccessPoint& ap, Time now) {
  AcceptedWifi row;
  row.ssid = ap.ssid;
  row.ssid_key = ap.ssid_key;
  row.bssid = ap.bssid;
  row.bssid_key = ap.bssid_key;
  row.created_at = now;
  return row;
}

// A missing or non-numeric limit, or one outside 1 to 200, falls back to 50. For example, 500 and
// 0 give 50, while 120 stays 120.
std::int64_t PoolLimit(const http::Context& ctx) {
  auto limit = ParseInt(ctx.query("limit"));
  return limit && *limit > 0 && *limit <= 200 ? *limit : 50;
}

// Decodes {"ssid", "bssid"} objects of a JSON array.
http::JsonDecoder ItemsDecoder(std::vector<AccessPoint>& out) {
  // An element that does not decode fails the whole body with 400. Elements that decode but are
  // not valid access points are kept here and dropped later by the save handler.
  return [&out](const nlohmann::json& value) {
    if (!value.is_array()) return false;
    for (const auto& item : value) {
      std::string ssid, bssid;
      if (!http::DecodeJSONValue(item, {{"ssid", &ssid}, {"bssid", &bssid}})) return false;
      out.push_back(Normalize(ssid, bssid));
    }
    return true;
  };
}

}  // namespace

std::string normalizeSSID(std::string_view ssid) { return util::TrimSpaceUnicode(ssid); }

std::string ssidKey(std::string_view ssid) { return util::FoldKey(ssid); }

// Keeps only hex digits, lowercased, so "AA:bb-Cc" becomes "aabbcc"; separators and any other
// characters vanish.
std::string bssidKey(std::string_view bssid) {
  std::string key;
  for (char c : bssid) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) key.push_back(c);
  }
  return key;
}

std::string normalizeBSSID(std::string_view bssid) {
  std::string key = bssidKey(bssid);
  // Input without exactly 12 hex digits comes back trimmed as typed. Such a value fails valid(),
  // because its key is not 12 digits.
  if (key.size() != 12) return util::TrimSpaceUnicode(bssid);
  std::string out;
  // Pairs of digits are joined by colons, so "AABBCCDDEEFF" becomes "aa:bb:cc:dd:ee:ff".
  for (size_t i = 0; i < 12; i += 2) {
    if (i) out += ':';
    out.append(key, i, 2);
  }
  return out;
}

http::Handler GetStudentWifiPolicyHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::vector<AcceptedWifi> rows;
    try {
      rows = db::From<AcceptedWifi>(db).Where(kValidKey).Order("ssid asc").Find();
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    db::ojson accepted = db::ojson::array();
    for (const auto& r : rows) accepted.push_back({{"ssid", r.ssid}, {"bssid", r.bssid}});
    // enforce is true exactly when at least one valid accepted row exists, and acceptedSsids is
    // always null.
    ctx.JSON(200, {{"acceptedSsids", nullptr}, {"enforce", !rows.empty()}, {"accepted", std::move(accepted)}});
  };
}

http::Handler ReportWifiHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::int64_t student = 0;
    std::string ssid, bssid;
    if (!http::DecodeBody(ctx, {{"studentRkId", &student}, {"ssid", &ssid}, {"bssid", &bssid}}))
      return ctx.Error(400, kInvalidPayload);
    // An invalid access point is rejected before any write. The student id is not checked, and a
    // non-positive one never replaces an earlier one.
    const AccessPoint ap = Normalize(ssid, bssid);
    if (!ap.valid()) return ctx.Error(400, kInvalidAccessPoint);

    const Time now = timefmt::TruncateToMillis(clock::Now());
    try {
      db.Exec(kUpsertPool, {now, now, ap.ssid, ap.ssid_key, ap.bssid, ap.bssid_key, now, student});
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    std::optional<WifiPoolEntry> row;
    try {
      // The row is read back by its key so the answer shows the counted hit. If several rows
      // match, the lowest id is taken.
      row = db::From<WifiPoolEntry>(db).Where("bssid_key = ?", {ap.bssid_key}).Order("id ASC").First();
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    if (!row) return ctx.Error(500, "record not found");
    ctx.JSON(200, {{"ok", true}, {"data", db::ToJSON(*row)}});
  };
}

http::Handler ListWifiPoolHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    // The trimmed term is wrapped in % for a substring match against all four name and key
    // columns.
    const std::string q = util::TrimSpaceUnicode(ctx.query("q"));
    const std::int64_t limit = PoolLimit(ctx);
    std::vector<WifiPoolEntry> rows;
    try {
      auto query = db::From<WifiPoolEntry>(db).Where(kValidKey);
      if (!q.empty()) {
        const std::string like = "%" + q + "%";
        query.Where("ssid LIKE ? OR ssid_key LIKE ? OR bssid LIKE ? OR bssid_key LIKE ?", {like, like, like, like});
      }
      // The most reported access points come first, with ties broken by the most recent sighting.
      rows = query.Order("hit_count DESC, last_seen_at DESC").Limit(limit).Find();
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"data", db::ToJSON(rows)}, {"q", q}, {"limit", limit}});
  };
}

http::Handler ListAcceptedWifisHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    try {
      ctx.JSON(200, {{"data", db::ToJSON(db::From<AcceptedWifi>(db).Order("ssid asc, bssid asc").Find())}});
    } catch (const std::exception& e) {
      ctx.Error(500, e.what());
    }
  };
}

http::Handler SaveAcceptedWifisHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::vector<AccessPoint> items;
    if (!http::DecodeBody(ctx, {{"items", ItemsDecoder(items)}})) return ctx.Error(400, kInvalidPayload);

    const Time now = timefmt::TruncateToMillis(clock::Now());
    std::vector<AcceptedWifi> rows;
    // Items are deduplicated by bssid_key, first occurrence winning, and invalid ones are skipped,
    // so count can be smaller than the items sent.
    std::set<std::string, std::less<>> seen;
    for (const auto& ap : items)
      if (ap.valid() && seen.insert(ap.bssid_key).second) rows.push_back(ToAccepted(ap, now));

    try {
      db::Transaction(db, [&](db::Tx& tx) {
        tx.Exec("DELETE FROM accepted_wifis");
        // Inserts in slices of kInsertBatch rows, so 1200 rows go in as 500, 500 and 200. An empty
        // list leaves the table empty.
        for (size_t i = 0; i < rows.size(); i += kInsertBatch) {
          std::vector<AcceptedWifi> batch(rows.begin() + static_cast<std::ptrdiff_t>(i),
                                          rows.begin() + static_cast<std::ptrdiff_t>(std::min(rows.size(), i + kInsertBatch)));
          db::InsertMany(tx, batch);
        }
      });
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"ok", true}, {"count", rows.size()}});
  };
}

http::Handler AddAcceptedWifiHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::string ssid, bssid;
    if (!http::DecodeBody(ctx, {{"ssid", &ssid}, {"bssid", &bssid}})) return ctx.Error(400, kInvalidPayload);
    const AccessPoint ap = Normalize(ssid, bssid);
    if (!ap.valid()) return ctx.Error(400, kInvalidAccessPoint);

    // The lookup is by bssid_key, so an access point already listed is answered as stored, and its
    // name is not updated.
    auto find = [&] { return db::From<AcceptedWifi>(db).Where("bssid_key = ?", {ap.bssid_key}).Order("id ASC").First(); };
    try {
      if (auto existing = find()) return ctx.JSON(200, {{"ok", true}, {"data", db::ToJSON(*existing)}});
      AcceptedWifi row = ToAccepted(ap, timefmt::TruncateToMillis(clock::Now()));
      try {
        db::Insert(db, row);
      } catch (const db::Error& e) {
        // Added by someone else since we looked: that row is the answer.
        if (!e.IsDuplicateKey()) throw;
        auto existing = find();
        // If the conflicting row cannot be read again, the original insert error becomes the 500
        // answer.
        if (!existing) throw;
        row = std::move(*existing);
      }
      ctx.JSON(200, {{"ok", true}, {"data", db::ToJSON(row)}});
    } catch (const std::exception& e) {
      ctx.Error(500, e.what());
    }
  };
}

http::Handler DeleteAcceptedWifiHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    auto id = ParseUint(ctx.param("id"));
    // A missing, non-numeric or zero id is rejected before any delete.
    if (!id || *id == 0) return ctx.Error(400, "invalid id");
    try {
      db::From<AcceptedWifi>(db).Where("id = ?", {*id}).Delete();
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    ctx.JSON(200, {{"ok", true}});
  };
}

}  // namespace tolvane::handlers
