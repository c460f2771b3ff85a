// The record layer on the migrated schema: writes, automatic times, upserts,
// the query builder and the unique keys that handlers rely on.
#include <gtest/gtest.h>

#include "db/orm.h"
#include "models/models.h"
#include "support/test_db.h"

namespace tolvane::db {
namespace {

using namespace std::chrono;
using models::Student;
using tolvane::testsupport::DbTest;

class DbOrmTest : public DbTest {
 protected:
  // Sub-millisecond digits show whether times are cut to what DATETIME(3) holds.
  const Time t0 = Time(seconds(1714959000) + nanoseconds(123456789));
  // The pinned clock is put back after each test, so later tests see real time.
  void TearDown() override { clock::ResetForTesting(); }
};

Student MakeStudent(std::int64_t rk, std::string name) {
  Student s;
  s.rk_id = rk;
  s.full_name = std::move(name);
  s.student_code = "B" + std::to_string(rk);
  s.email = std::to_string(rk) + "@school.edu";
  return s;
}

TEST_F(DbOrmTest, InsertFillsIdAndTimesAndReadsBackTheSameRecord) {
  clock::SetForTesting(t0);
  Student s = MakeStudent(100, "Nguyễn Văn A");
  s.phone = "0901";
  s.date_of_birth = Time(seconds(946684800));
  // A set zero is written as 0, not NULL, as the gender check below shows.
  s.gender = 0;  // a present zero is not NULL
  Insert(Db(), s);
  // Insert writes the new auto-increment id back into the record.
  EXPECT_EQ(s.id, 1u);
  // created_at comes from the pinned clock cut to milliseconds, so t0 becomes the whole second
  // plus 123 ms.
  EXPECT_EQ(s.created_at, Time(seconds(1714959000) + milliseconds(123)));
  EXPECT_EQ(s.updated_at, s.created_at);

  auto back = From<Student>(Db()).Where("rk_id = ?", {100}).First();
  ASSERT_TRUE(back);
  // Equal JSON shows every field read back just as it was written, truncated times included.
  EXPECT_EQ(ToJSON(*back), ToJSON(s));
  // status was never set, so it is stored as NULL.
  EXPECT_TRUE(Db().QueryRow("SELECT status FROM students")->IsNull(0));
  EXPECT_FALSE(Db().QueryRow("SELECT gender FROM students")->IsNull(0));

  // A time the program sets is kept; the record's defaults are stored.
  models::ExamRoom room;
  room.name = "Phòng thi";
  room.created_at = Time(seconds(1700000000));
  room.start_time = t0;
  room.end_time = t0 + hours(2);
  Insert(Db(), room);
  auto r = Db().QueryRow("SELECT created_at, status, git_branch, end_time FROM exam_rooms");
  EXPECT_EQ(r->TimeAt(0), Time(seconds(1700000000)));
  EXPECT_EQ(r->Str(1), "draft");
  EXPECT_EQ(r->Str(2), "main");
  EXPECT_EQ(r->TimeAt(3), Time(seconds(1714959000 + 7200) + milliseconds(123)));

  // Records keyed by a value the program gives.
  models::ClassAllowedApp apps{42, "Zalo, Chrome"};
  Insert(Db(), apps);
  EXPECT_EQ(From<models::ClassAllowedApp>(Db()).Where("class_rk_id = ?", {42}).First()->keywords, "Zalo, Chrome");
}

TEST_F(DbOrmTest, SaveAndUpdateColumnsRefreshOnlyWhatTheySay) {
  clock::SetForTesting(t0);
  Student s = MakeStudent(7, "Old");
  Insert(Db(), s);
  const Time created = s.created_at;

  clock::AdvanceForTesting(minutes(5));
  s.full_name = "New";
  s.avatar = "https://x/a.png";
  // Save writes every column and moves updated_at to the advanced clock, while created_at stays as
  // inserted.
  Save(Db(), s);
  auto back = From<Student>(Db()).First();
  EXPECT_EQ(back->full_name, "New");
  EXPECT_EQ(back->avatar, std::optional<std::string>("https://x/a.png"));
  EXPECT_EQ(back->created_at, created);
  EXPECT_EQ(back->updated_at, created + minutes(5));

  clock::AdvanceForTesting(minutes(5));
  s.full_name = "Newer";
  s.email = "not-written@x";
  s.avatar.reset();
  // Only the listed columns are written, so the changed email is not stored; updated_at is still
  // refreshed, to created plus 10 minutes.
  UpdateColumns(Db(), s, {"full_name", "avatar"});
  back = From<Student>(Db()).First();
  EXPECT_EQ(back->full_name, "Newer");
  EXPECT_EQ(back->avatar, std::nullopt);
  EXPECT_EQ(back->email, "7@school.edu");
  EXPECT_EQ(back->updated_at, created + minutes(10));

  // A record of key columns only has nothing to update.
  models::ClassStudent link{1, 7};
  Insert(Db(), link);
  // A record with only key columns has nothing to set, so Save affects zero rows.
  EXPECT_EQ(Save(Db(), link).affected_rows, 0u);
}

TEST_F(DbOrmTest, InsertManyWritesIdsBackOrUpdatesChosenColumns) {
  clock::SetForTesting(t0);
  std::vector<Student> batch = {MakeStudent(1, "A"), MakeStudent(2, "B"), MakeStudent(3, "C")};
  // Each record in the batch gets its new id written back, 1 to 3 in order.
  InsertMany(Db(), batch);
  EXPECT_EQ(batch[0].id, 1u);
  EXPECT_EQ(batch[2].id, 3u);
  EXPECT_EQ(From<Student>(Db()).Where("id = ?", {batch[1].id}).First()->rk_id, 2);

  clock::AdvanceForTesting(hours(1));
  std::vector<Student> again = {MakeStudent(2, "B2"), MakeStudent(4, "D")};
  again[0].email = "changed@x";
  again[0].phone = "0123";
  // rk_id 2 already exists, so only full_name and phone (plus updated_at) are updated, while rk_id
  // 4 is inserted, bringing the count to 4.
  InsertMany(Db(), again, {"full_name", "phone"});
  auto b = From<Student>(Db()).Where("rk_id = ?", {2}).First();
  EXPECT_EQ(b->id, 2u);
  EXPECT_EQ(b->full_name, "B2");
  EXPECT_EQ(b->phone, std::optional<std::string>("0123"));
  EXPECT_EQ(b->email, "2@school.edu");  // not chosen
  // The created_at from the first insert is unchanged by the update.
  EXPECT_EQ(b->created_at, timefmt::TruncateToMillis(t0));
  EXPECT_EQ(b->updated_at, timefmt::TruncateToMillis(t0 + hours(1)));
  EXPECT_EQ(From<Student>(Db()).Count(), 4);

  std::vector<Student> none;
  // An empty batch affects zero rows.
  EXPECT_EQ(InsertMany(Db(), none).affected_rows, 0u);
}

TEST_F(DbOrmTest, QueryBuilderFiltersOrdersPagesCountsAndDeletes) {
  for (int i = 1; i <= 5; ++i) {
    models::GuideLink g;
    g.title = "T" + std::to_string(i);
    g.url = i % 2 ? "odd" : "even";
    Insert(Db(), g);
  }
  auto titles = [](const std::vector<models::GuideLink>& v) {
    std::vector<std::string> out;
    for (const auto& g : v) out.push_back(g.title);
    return out;
  };
  EXPECT_EQ(titles(From<models::GuideLink>(Db()).Where("url = ?", {"odd"}).Order("id DESC").Find()),
            (std::vector<std::string>{"T5", "T3", "T1"}));
  // Limit 2 after skipping one row of T1..T5 gives T2 and T3.
  EXPECT_EQ(titles(From<models::GuideLink>(Db()).Order("id").Limit(2).Offset(1).Find()),
            (std::vector<std::string>{"T2", "T3"}));
  // An offset without a limit returns every remaining row.
  EXPECT_EQ(titles(From<models::GuideLink>(Db()).Order("id").Offset(3).Find()), (std::vector<std::string>{"T4", "T5"}));
  // Chained Where calls combine, so odd ids above 1 leave ids 3 and 5.
  EXPECT_EQ(From<models::GuideLink>(Db()).Where("url = ?", {"odd"}).Where("id > ?", {1}).Count(), 2);
  // A vector bound to "IN ?" matches any of its values.
  EXPECT_EQ(From<models::GuideLink>(Db()).Where("id IN ?", {std::vector<int>{2, 4}}).Count(), 2);
  EXPECT_EQ(From<models::GuideLink>(Db()).First()->title, "T1");
  EXPECT_FALSE(From<models::GuideLink>(Db()).Where("title = ?", {"none"}).First());
  // Delete honours the filter: ids 2 and 4 are removed, leaving three rows.
  EXPECT_EQ(From<models::GuideLink>(Db()).Where("url = ?", {"even"}).Delete().affected_rows, 2u);
  EXPECT_EQ(From<models::GuideLink>(Db()).Count(), 3);
}

TEST_F(DbOrmTest, UniqueKeysRejectSecondRows) {
  // The insert must throw an Error flagged as a duplicate key whose message names the given index.
  auto expect_duplicate = [](auto&& insert, const char* index) {
    try {
      insert();
      ADD_FAILURE() << "second row accepted for " << index;
    } catch (const Error& e) {
      EXPECT_TRUE(e.IsDuplicateKey()) << e.what();
      EXPECT_NE(std::string(e.what()).find(index), std::string::npos) << e.what();
    }
  };

  models::StudentSession ss;
  ss.student_rk_id = 1;
  ss.class_rk_id = 2;
  ss.session_date = "2024-05-06";
  ss.period = 1;
  Insert(Db(), ss);
  models::StudentSession other_period = ss;
  // The id is reset to 0 so the insert gets a fresh id, leaving only the unique index to reject
  // the row.
  other_period.id = 0;
  other_period.period = 2;
  // The same student, class and date with another period is a distinct row.
  Insert(Db(), other_period);
  expect_duplicate(
      [&] {
        models::StudentSession dup = ss;
        dup.id = 0;
        Insert(Db(), dup);
      },
      "idx_student_session");

  models::WifiPoolEntry w;
  w.ssid = "Lab";
  w.bssid = "AA:BB:CC:DD:EE:FF";
  w.bssid_key = "aabbccddeeff";
  Insert(Db(), w);
  expect_duplicate(
      [&] {
        models::WifiPoolEntry dup = w;
        dup.id = 0;
        // A different ssid does not help; bssid_key alone decides.
        dup.ssid = "Other";
        Insert(Db(), dup);
      },
      "idx_wifi_pool_bssid_key");

  // Text keys compare without regard to letter case.
  models::StaffAccount a;
  a.email = "Teacher@School.edu";
  a.password_hash = "h";
  Insert(Db(), a);
  expect_duplicate(
      [&] {
        models::StaffAccount dup = a;
        dup.id = 0;
        // The emails differ only in letter case and are still rejected as duplicates.
        dup.email = "teacher@school.edu";
        Insert(Db(), dup);
      },
      "idx_staff_accounts_email");
}

}  // namespace
}  // namespace tolvane::db
