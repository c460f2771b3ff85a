/*
 * Stores and serves one-to-one chat threads between a staff member and a student. Each thread is
 * the set of chat_messages rows that share a staff_id and a student_rk_id, and sender_role tells
 * who wrote each row. Both sides list their threads by grouping those rows, fill in names through
 * batched lookups and fetch each thread's newest body with LastBodies. Reading a thread loads its
 * latest messages and then marks the other side's messages read. Sending inserts a row, pushes the
 * DTO built by chatMessageDTO through the websocket hub to the other side, and returns the same
 * DTO.
 */
#include "handlers/chat.h"

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "db/orm.h"
#include "handlers/common.h"
#include "http/context.h"
#include "http/json_body.h"
#include "middleware/staff.h"
#include "models/models.h"
#include "util/timefmt.h"
#include "websocket/hub.h"

namespace tolvane::handlers {
namespace {

using models::ChatMessage;
using models::StaffAccount;
using models::Student;

// These role texts also appear literally in the conversation SQL and in the MarkRead filters
// below, so they must match those strings.
constexpr const char* kRoleStaff = "staff";
constexpr const char* kRoleStudent = "student";
// A thread lists its latest messages, up to this many, oldest first.
constexpr std::int64_t kThreadLimit = 200;
// A search returns at most this many students.
constexpr std::int64_t kSearchLimit = 30;

// The conversation lists: one row per thread with its latest activity and
// the other side's unread count, latest first, at most 50.
constexpr const char* kStaffConversationsSQL =
    "SELECT student_rk_id AS student_rk_id, MAX(created_at) AS last_at,\n"
    "SUM(CASE WHEN sender_role = 'student' AND read_at IS NULL THEN 1 ELSE 0 END) AS unread\n"
    "FROM chat_messages WHERE staff_id = ? GROUP BY student_rk_id ORDER BY last_at DESC LIMIT 50";
// This is the staff query with the roles swapped: it groups per staff member and counts unread
// staff messages.
constexpr const char* kStudentConversationsSQL =
    "SELECT staff_id AS staff_id, MAX(created_at) AS last_at,\n"
    "SUM(CASE WHEN sender_role = 'staff' AND read_at IS NULL THEN 1 ELSE 0 END) AS unread\n"
    "FROM chat_messages WHERE student_rk_id = ? GROUP BY staff_id ORDER BY last_at DESC LIMIT 50";

// The form in which every message leaves the server, in answers and pushes.
db::ojson chatMessageDTO(const ChatMessage& m, const std::string& staffName) {
  // readAt is null while the message is unread; times are sent in RFC 3339 form.
  return {{"id", m.id},
          {"staffId", m.staff_id},
          {"studentRkId", m.student_rk_id},
          {"senderRole", m.sender_role},
          {"body", m.body},
          {"createdAt", timefmt::RFC3339(m.created_at)},
          {"readAt", m.read_at ? db::ojson(timefmt::RFC3339(*m.read_at)) : db::ojson(nullptr)},
          {"staffName", staffName}};
}

// How a student sees a staff member: the full name, else the e-mail.
std::string StaffDisplayName(const StaffAccount& a) { return a.full_name.empty() ? a.email : a.full_name; }

// A read failure throws, and each caller decides whether to fail or to carry on without a name.
std::optional<StaffAccount> FindStaff(db::Executor& db, std::uint64_t id) {
  return db::From<StaffAccount>(db).Where("id = ?", {id}).First();
}

// The accounts with these ids, by id; a failed read gives none.
std::map<std::uint64_t, StaffAccount> StaffByID(db::Executor& db, const std::set<std::uint64_t>& ids) {
  std::map<std::uint64_t, StaffAccount> out;
  if (ids.empty()) return out;
  try {
    // The set has already removed repeated ids before they become the IN list.
    for (auto& a :
         db::From<StaffAccount>(db).Where("id IN ?", {std::vector<std::uint64_t>(ids.begin(), ids.end())}).Find())
      out.emplace(a.id, std::move(a));
  } catch (const std::exception&) {
  }
  return out;
}

// The body of each thread's newest message. `side` names the column that
// varies between the threads ("student_rk_id" for one staff member's threads,
// "staff_id" for one student's), `fixed` the other one; both are constants of
// this file, never request text. A failed read gives no bodies.
template <class K>
std::map<K, std::string> LastBodies(db::Executor& db, const char* fixed, const db::Param& fixedValue,
                                    const char* side, const std::vector<K>& keys) {
  std::map<K, std::string> out;
  if (keys.empty()) return out;
  // For a staff member's threads this reads: SELECT student_rk_id, body FROM chat_messages WHERE
  // id IN (SELECT MAX(id) FROM chat_messages WHERE staff_id = ? AND student_rk_id IN ? GROUP BY
  // student_rk_id). "Newest" therefore means the highest id, not the latest created_at.
  const std::string sql = std::string("SELECT ") + side + ", body FROM chat_messages WHERE id IN (SELECT MAX(id) FROM " +
                          "chat_messages WHERE " + fixed + " = ? AND " + side + " IN ? GROUP BY " + side + ")";
  try {
    for (const auto& r : db.Query(sql, {fixedValue, keys})) {
      // Unsigned keys (staff ids) are read with Uint and signed keys (student ids) with Int, so
      // each map key has the type that callers look up.
      if constexpr (std::is_unsigned_v<K>) out[r.Uint(0)] = r.Str(1);
      else out[r.Int(0)] = r.Str(1);
    }
  } catch (const std::exception&) {
  }
  return out;
}

// The latest kThreadLimit messages matching where, oldest first. Taking the
// first ones instead would freeze a long thread: nothing sent after its
// 200th message would ever be listed again.
std::vector<ChatMessage> LatestMessages(db::Executor& db, const std::string& where, const db::Params& params) {
  // For example, a thread of 250 messages yields its 200 highest ids, and the reverse puts them
  // back in ascending order.
  auto rows = db::From<ChatMessage>(db).Where(where, params).Order("id DESC").Limit(kThreadLimit).Find();
  std::reverse(rows.begin(), rows.end());
  return rows;
}

// Marks the other side's unread messages of a thread (or of all a student's
// threads) as read; failures are ignored, the next listing tries again.
void MarkRead(db::Executor& db, const std::string& where, db::Params params) {
  // The read time goes first because its placeholder comes before those of where in the statement.
  params.insert(params.begin(), db::Param(timefmt::TruncateToMillis(clock::Now())));
  try {
    db.Exec("UPDATE chat_messages SET read_at = ? WHERE " + where + " AND read_at IS NULL", params);
  } catch (const std::exception&) {
  }
}

// Missing, unparsable, zero and negative ids all become 0, which the handlers reject.
std::int64_t PositiveOrZero(std::optional<std::int64_t> v) { return v && *v > 0 ? *v : 0; }

}  // namespace

// ---- staff side ----

http::Handler SearchChatStudentsHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    // q is matched against name, code and e-mail; an empty q lists the first students by name.
    const std::string q = TrimSpace(ctx.query("q"));
    db::ojson items = db::ojson::array();
    try {
      auto query = db::From<Student>(db);
      if (!q.empty()) {
        const std::string like = "%" + q + "%";
        query.Where("full_name LIKE ? OR student_code LIKE ? OR email LIKE ?", {like, like, like});
      }
      // online is asked of the hub for each student at request time.
      for (const auto& s : query.Order("full_name ASC").Limit(kSearchLimit).Find())
        items.push_back({{"studentRkId", s.rk_id},
                         {"fullName", s.full_name},
                         {"studentCode", s.student_code},
                         {"email", s.email},
                         {"online", websocket::Hub().IsStudentOnline(s.rk_id)}});
    } catch (const std::exception&) {
      // A read failure clears any partly built list and answers 200 with no students.
      items = db::ojson::array();
    }
    ctx.JSON(200, {{"data", std::move(items)}});
  };
}

http::Handler ListChatConversationsHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    const std::uint64_t staffId = middleware::StaffIDFromCtx(ctx);
    std::vector<db::Row> threads;
    try {
      // A read failure lists no threads rather than failing the request.
      threads = db.Query(kStaffConversationsSQL, {staffId});
    } catch (const std::exception&) {
    }
    std::vector<std::int64_t> studentIds;
    for (const auto& t : threads) studentIds.push_back(t.Int("student_rk_id"));

    std::map<std::int64_t, Student> students;
    if (!studentIds.empty()) {
      try {
        // A thread whose student row is missing still appears, with an empty name and code.
        for (auto& s : db::From<Student>(db).Where("rk_id IN ?", {studentIds}).Find()) students.emplace(s.rk_id, std::move(s));
      } catch (const std::exception&) {
      }
    }
    // studentIds keeps thread order. last[rk] below yields "" for a thread whose last body could
    // not be read.
    auto last = LastBodies(db, "staff_id", staffId, "student_rk_id", studentIds);

    db::ojson items = db::ojson::array();
    for (const auto& t : threads) {
      const std::int64_t rk = t.Int("student_rk_id");
      auto s = students.find(rk);
      items.push_back({{"studentRkId", rk},
                       {"fullName", s == students.end() ? "" : s->second.full_name},
                       {"studentCode", s == students.end() ? "" : s->second.student_code},
                       {"lastMessage", last[rk]},
                       {"lastAt", timefmt::RFC3339(t.TimeAt("last_at"))},
                       {"unread", t.Int("unread")}});
    }
    ctx.JSON(200, {{"data", std::move(items)}});
  };
}

http::Handler ListChatMessagesHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    // The student id comes from the path here, but from the query on the student side.
    const std::int64_t studentRkId = PositiveOrZero(ParseInt(ctx.param("studentRkId")));
    if (studentRkId == 0) return ctx.Error(400, "invalid student id");
    const std::uint64_t staffId = middleware::StaffIDFromCtx(ctx);

    std::string staffName;
    try {
      // The staff side shows only full_name, which is empty when unset, unlike StaffDisplayName on
      // the student side.
      if (auto me = FindStaff(db, staffId)) staffName = me->full_name;
    } catch (const std::exception&) {
    }
    std::vector<ChatMessage> rows;
    try {
      rows = LatestMessages(db, "staff_id = ? AND student_rk_id = ?", {staffId, studentRkId});
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    // Marked after loading: this answer still shows them unread.
    MarkRead(db, "staff_id = ? AND student_rk_id = ? AND sender_role = 'student'", {staffId, studentRkId});

    db::ojson data = db::ojson::array();
    for (const auto& m : rows) data.push_back(chatMessageDTO(m, staffName));
    ctx.JSON(200, {{"data", std::move(data)}});
  };
}

http::Handler SendChatMessageHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::int64_t studentRkId = 0;
    std::string body;
    if (!http::DecodeBody(ctx, {{"studentRkId", &studentRkId}, {"body", &body}}))
      return ctx.Error(400, "Invalid payload");
    const std::string text = TrimSpace(body);
    // The body is trimmed before the check, so text made only of whitespace is rejected.
    if (text.empty() || studentRkId <= 0) return ctx.Error(400, "studentRkId and body required");

    std::optional<StaffAccount> me;
    try {
      me = FindStaff(db, middleware::StaffIDFromCtx(ctx));
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    // The staff id from the context must still name an existing account.
    if (!me) return ctx.Error(401, "staff not found");

    ChatMessage m;
    m.staff_id = me->id;
    m.student_rk_id = studentRkId;
    m.sender_role = kRoleStaff;
    m.body = text;
    try {
      db::Insert(db, m);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    db::ojson dto = chatMessageDTO(m, me->full_name);
    // The push happens only after the insert succeeds, and the same DTO becomes the answer.
    websocket::Hub().PushChatToStudent(studentRkId, nlohmann::json(dto));
    ctx.JSON(200, {{"ok", true}, {"data", std::move(dto)}});
  };
}

// ---- student side ----

http::Handler StudentListChatConversationsHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    const std::int64_t studentRkId = PositiveOrZero(ParseInt(ctx.query("studentRkId")));
    if (studentRkId == 0) return ctx.Error(400, "studentRkId required");
    std::vector<db::Row> threads;
    try {
      threads = db.Query(kStudentConversationsSQL, {studentRkId});
    } catch (const std::exception&) {
    }
    // staffIds keeps thread order for LastBodies, while idSet removes duplicates for the account
    // lookup.
    std::set<std::uint64_t> idSet;
    std::vector<std::uint64_t> staffIds;
    for (const auto& t : threads) {
      staffIds.push_back(t.Uint("staff_id"));
      idSet.insert(staffIds.back());
    }
    auto staff = StaffByID(db, idSet);
    auto last = LastBodies(db, "student_rk_id", studentRkId, "staff_id", staffIds);

    db::ojson items = db::ojson::array();
    for (const auto& t : threads) {
      const std::uint64_t id = t.Uint("staff_id");
      auto a = staff.find(id);
      items.push_back({{"staffId", id},
                       {"staffName", a == staff.end() ? "" : StaffDisplayName(a->second)},
                       {"staffEmail", a == staff.end() ? "" : a->second.email},
                       {"lastMessage", last[id]},
                       {"lastAt", timefmt::RFC3339(t.TimeAt("last_at"))},
                       {"unread", t.Int("unread")}});
    }
    ctx.JSON(200, {{"data", std::move(items)}});
  };
}

http::Handler StudentListChatHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    const std::int64_t studentRkId = PositiveOrZero(ParseInt(ctx.query("studentRkId")));
    if (studentRkId == 0) return ctx.Error(400, "studentRkId required");
    // A staffId of 0 (missing or unparsable) reads all of the student's threads merged together
    // and marks them all read.
    const std::uint64_t staffId = ParseUint(ctx.query("staffId")).value_or(0);

    std::string where = "student_rk_id = ?";
    db::Params params{studentRkId};
    if (staffId > 0) {
      where += " AND staff_id = ?";
      params.emplace_back(staffId);
    }
    std::vector<ChatMessage> rows;
    try {
      rows = LatestMessages(db, where, params);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    // params still line up with the placeholders because the role filter adds none.
    MarkRead(db, where + " AND sender_role = 'staff'", params);

    std::set<std::uint64_t> ids;
    for (const auto& m : rows) ids.insert(m.staff_id);
    auto staff = StaffByID(db, ids);

    db::ojson data = db::ojson::array();
    // This stays 0 when no staff message is among the loaded rows.
    std::uint64_t replyStaffId = 0;
    for (const auto& m : rows) {
      auto a = staff.find(m.staff_id);
      data.push_back(chatMessageDTO(m, a == staff.end() ? "" : StaffDisplayName(a->second)));
      // Rows run oldest first: the last staff message seen is the newest.
      if (m.sender_role == kRoleStaff) replyStaffId = m.staff_id;
    }
    ctx.JSON(200, {{"data", std::move(data)}, {"replyStaffId", replyStaffId}});
  };
}

http::Handler StudentSendChatHandler(db::DB& db) {
  return [&db](http::Context& ctx) {
    std::int64_t studentRkId = 0;
    std::uint64_t staffId = 0;
    std::string body;
    if (!http::DecodeBody(ctx, {{"studentRkId", &studentRkId}, {"staffId", &staffId}, {"body", &body}}))
      return ctx.Error(400, "Invalid payload");
    const std::string text = TrimSpace(body);
    if (text.empty() || studentRkId <= 0) return ctx.Error(400, "invalid payload");

    if (staffId == 0) {
      // Without an addressee the student answers the teacher who wrote last.
      std::optional<ChatMessage> latest;
      try {
        latest = db::From<ChatMessage>(db)
                     .Where("student_rk_id = ? AND sender_role = ?", {studentRkId, kRoleStaff})
                     .Order("id DESC")
                     .First();
      } catch (const std::exception& e) {
        return ctx.Error(500, e.what());
      }
      if (!latest) return ctx.Error(400, "chưa có giáo viên nhắn tin");
      // The message then joins that staff member's thread.
      staffId = latest->staff_id;
    }

    ChatMessage m;
    // A nonzero staffId is used as sent. When no account has that id, the name lookup below just
    // leaves staffName empty.
    m.staff_id = staffId;
    m.student_rk_id = studentRkId;
    m.sender_role = kRoleStudent;
    m.body = text;
    try {
      db::Insert(db, m);
    } catch (const std::exception& e) {
      return ctx.Error(500, e.what());
    }
    std::string staffName;
    try {
      if (auto a = FindStaff(db, staffId)) staffName = a->full_name;
    } catch (const std::exception&) {
    }
    db::ojson dto = chatMessageDTO(m, staffName);
    // The hub gets its copy before targetStaffId is added to the answer.
    nlohmann::json pushed(dto);
    websocket::Hub().PushChatToStaff(staffId, pushed);
    // The hub stamps the addressee on what it sends; the sender's answer
    // carries the same key.
    dto["targetStaffId"] = staffId;
    ctx.JSON(200, {{"ok", true}, {"data", std::move(dto)}});
  };
}

}  // namespace tolvane::handlers
