// The state store on real files in a private folder: state and timers across a reopen, a killed
// writer, history queries, retention, and the faults (full disk, read-only, corrupt, symlink,
// newer schema) that must never stop relayd.
#include "store.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"
#include "wait.h"

namespace relayd {
namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WaitUntil;

// The LL suffix keeps products such as 100 * kDay (8,640,000,000) in 64 bits; they would not fit
// in 32.
constexpr StoreTimeMs kDay = 24LL * 3600 * 1000;
// In UTC this is 2025-12-06T05:46:40.000Z. The CSV and JSON texts and the name of the moved
// corrupt file below spell out that instant, so changing the number means changing them too.
constexpr StoreTimeMs kT0 = 1765000000000LL;  // a fixed "now" for tests that need one

// Returns the raw bytes, so two calls can prove that a file was left untouched. A file that cannot
// be opened gives an empty string, so a comparison means something only when the file is known to
// exist.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

// gtest finds PrintTo through the namespace of the argument's type, which is why these two stand
// outside the unnamed namespace. A state that was never set prints as "-", so a failure shows the
// difference between unknown and off.
void PrintTo(const ChannelRecord& r, std::ostream* os) {
  *os << r.key.line << "/" << r.key.address << "/" << r.key.channel << " commanded "
      << (r.commanded ? (*r.commanded ? "on" : "off") : "-") << " confirmed "
      << (r.confirmed ? (*r.confirmed ? "on" : "off") : "-") << " at " << r.changed_ms << " by " << r.changed_by.front
      << "/" << r.changed_by.who;
}
// The flags on and owed print as 0 or 1. The command is put in quotes so that an empty one can
// still be seen.
void PrintTo(const TimerRecord& t, std::ostream* os) {
  *os << t.key.line << "/" << t.key.address << "/" << t.key.channel << " to " << t.on << " at " << t.due_ms << " by "
      << t.source.front << "/" << t.source.who << " '" << t.command << "' owed " << t.owed;
}

namespace {

// A plain connection for looking at the file from outside the store.
class RawDb {
 public:
  // SQLITE_OPEN_CREATE lets the schema tests build a database of their own at the path before a
  // store sees it. A failed open is reported as a test failure but does not throw, so later
  // queries on the object return "<error>".
  explicit RawDb(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  // Gives the first column of the first row as text. SQL that does not compile and a query without
  // rows both give "<error>", while an SQL NULL gives an empty string. One call reads one value,
  // so lists have to be folded in SQL, as the group_concat query below does.
  std::string Text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out = "<error>";
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(s, 0);
      out = t == nullptr ? "" : reinterpret_cast<const char*>(t);
    }
    // Runs on every path, including a failed prepare, where s is still null and finalizing it does
    // nothing. The text was copied into out before this point, because SQLite's pointer dies with
    // the statement.
    sqlite3_finalize(s);
    return out;
  }
  // std::stoll throws on "<error>" and on an empty string, so a broken query ends the test with an
  // exception and cannot pass as a zero.
  long long Int(const std::string& sql) { return std::stoll(Text(sql)); }
  // sqlite3_exec runs several statements separated by semicolons, which the tests use to create,
  // fill and stamp a database in one call.
  bool Exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK; }

 private:
  sqlite3* db_ = nullptr;
};

// The base settings for almost every test: batches after 20 ms and retries after 50 ms keep the
// waits short. A test that must rule out a background write or retry raises one of them to an
// hour.
StoreOptions Options(const fs::path& path) {
  StoreOptions o;
  o.path = path.string();
  o.batch_interval = std::chrono::milliseconds(20);
  o.retry_interval = std::chrono::milliseconds(50);
  o.now = [] { return kT0; };  // rows are written around kT0: none of them is old
  return o;
}

// Uses EXPECT because gtest's ASSERT macros need a function returning void. Callers therefore
// check for null themselves before they use the store; without that a failed open would crash the
// whole test program.
std::unique_ptr<Store> MustOpen(StoreOptions options) {
  std::string error;
  auto store = Store::Open(std::move(options), &error);
  EXPECT_NE(store, nullptr) << error;
  return store;
}

// Leaves id, command_id and result at their defaults. The channels argument is a bit mask with
// channel 1 in bit 0, so channel 4 is 1u << 3 and 0x8000 is channel 16.
StoreEvent Event(StoreTimeMs t, std::string line, int address, std::uint16_t channels, std::string kind,
                 StoreSource source, std::string detail) {
  StoreEvent e;
  e.time_ms = t;
  e.line = std::move(line);
  e.address = address;
  e.channels = channels;
  e.kind = std::move(kind);
  e.source = std::move(source);
  e.detail = std::move(detail);
  return e;
}

// Runs body in a forked child and returns its exit code (-signal when it was killed). The
// child reports what failed on stderr and with its exit code: gtest's checks belong to the parent.
int RunChild(const std::function<int()>& body) {
  // Empties the stdio buffers before the fork. The child gets a copy of them, and text still
  // waiting there could otherwise come out twice.
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  // _exit skips exit handlers and static destructors, so the child does not run the parent's gtest
  // teardown. Locals inside body are destroyed before it returns, so a store opened there is
  // closed properly first.
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // An exit status holds 8 bits, so the codes given to CHILD_CHECK have to stay below 256. A child
  // ended by signal 9 comes back as -9, which cannot be mixed up with any of those codes.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1000;
}

// Returns from the enclosing function or lambda, so it fits only where an int is returned. Each
// use in a test has its own code, which lets the parent's failure message point at one check. The
// do/while wrapper makes it a single statement.
#define CHILD_CHECK(cond, code)                                                   \
  do {                                                                            \
    if (!(cond)) {                                                                \
      std::fprintf(stderr, "child: %s failed (line %d)\n", #cond, __LINE__);      \
      return code;                                                                \
    }                                                                             \
  } while (0)

// ------------------------------------------------------------------------------------------

TEST(Store, StateAndTimersComeBackAfterReopen) {
  // Declared before any store, and so destroyed after it: the store closes while the folder object
  // is still alive. The other tests keep the same order.
  TempDir dir;
  const auto path = dir.path() / "relayd.db";
  // Three channels in three different conditions: a4 is commanded and changed, a5 changes twice,
  // and b16 only gets a confirmed state. The line name with a space also goes through the file and
  // back.
  const ChannelKey a4{"line-a", 1, 4}, a5{"line-a", 1, 5}, b16{"line b", 200, 16};
  TimerRecord t5{a5, false, kT0 + 3000, {"http", "ana"}, "channel 5 ON for 3 s", false};
  TimerRecord t16{b16, true, kT0 + 60000, {"mqtt", ""}, "channel 16 OFF for 60 s", true};
  {
    auto store = MustOpen(Options(path));
    ASSERT_NE(store, nullptr);
    EXPECT_TRUE(store->Load().channels.empty());
    store->RecordCommanded(a4, true);
    store->RecordChange(a4, true, kT0, {"http", "ana"});
    store->RecordCommanded(a5, true);
    store->RecordChange(a5, false, kT0 - 5, {"board", ""});
    store->RecordChange(a5, true, kT0 + 1, {"mqtt", "tok"});  // the later change wins
    // Only the confirmed state is given here, so after the reopen b16 must have no commanded
    // value, a change time of 0 and an empty source. Nothing may be filled in from the
    // confirmation.
    store->RecordConfirmed(b16, false);
    store->SetTimer(t5);
    store->SetTimer(t16);
    // Set and then cleared within the same open store. If the clear were lost or written before
    // the set, the timer "gone" would turn up in the snapshot below.
    store->SetTimer({a4, false, kT0 + 9, {"x", "y"}, "gone", false});
    store->ClearTimer(a4);
    store->AddEvent(Event(kT0, "line-a", 1, 1u << 3, "change", {"http", "ana"}, "channel 4 ON"));
    // No Flush: closing commits what is queued.
  }
  auto store = MustOpen(Options(path));
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->Health().state, StoreHealth::State::Ok);
  const StoreSnapshot snap = store->Load();
  // Sorted by key: "line b" before "line-a".
  const std::vector<ChannelRecord> want_channels = {
      {b16, std::nullopt, false, 0, {}},
      {a4, true, true, kT0, {"http", "ana"}},
      {a5, true, true, kT0 + 1, {"mqtt", "tok"}},
  };
  EXPECT_EQ(snap.channels, want_channels);
  // Same key order as the channels: a space (0x20) sorts before a hyphen (0x2d), so the timer of
  // "line b" comes first although it is due later.
  EXPECT_EQ(snap.timers, (std::vector<TimerRecord>{t16, t5}));
  HistoryPage page;
  std::string error;
  ASSERT_TRUE(store->History({}, &page, &error)) << error;
  ASSERT_EQ(page.rows.size(), 1u);
  EXPECT_EQ(page.rows[0].detail, "channel 4 ON");
  EXPECT_EQ(page.rows[0].source, (StoreSource{"http", "ana"}));

  // Opened next to the running store, which WAL mode permits. It reads the journal mode and the
  // schema number from the database itself and not through the store.
  RawDb raw(path);
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(raw.Int("PRAGMA user_version"), kStoreSchemaVersion);
}

TEST(Store, FlushCommitsBeforeItReturns) {
  TempDir dir;
  const auto path = dir.path() / "relayd.db";
  auto options = Options(path);
  options.batch_interval = std::chrono::hours(1);  // only Flush() can make it write now
  auto store = MustOpen(options);
  ASSERT_NE(store, nullptr);
  store->Flush();  // the first batch may go at once; from here on the interval holds
  store->RecordChange({"l", 1, 1}, true, kT0, {"mqtt", ""});
  store->AddEvent(Event(kT0, "l", 1, 1, "change", {"mqtt", ""}, "one"));
  ASSERT_TRUE(store->Flush());
  // With the batch interval at an hour, what this second connection sees can only have been
  // committed by the Flush above. A Flush that merely queued a request would leave both counts
  // short.
  RawDb raw(path);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM events"), 1);
  EXPECT_EQ(raw.Int("SELECT confirmed FROM channels WHERE line = 'l' AND address = 1 AND channel = 1"), 1);
  EXPECT_GE(store->Stats().batches, 1u);
}

// A writer killed in the middle of a burst: the file opens again, passes the integrity check,
// and holds every row that was flushed before the kill.
TEST(Store, KilledWriterLosesNothingFlushed) {
  // Two ways to die: the parent kills the child at an arbitrary point of its burst, or the child
  // leaves with _exit right after a flush. Neither runs the store's destructor, so the final
  // commit on closing does not happen.
  for (const bool sigkill : {true, false}) {
    SCOPED_TRACE(sigkill ? "SIGKILL mid-burst" : "_exit without closing");
    TempDir dir;
    const auto path = dir.path() / "relayd.db";
    // The pipe carries the number of the last flushed event from child to parent. RunChild does
    // not fit here because the parent has to read and kill while the child is still running.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      std::string error;
      auto store = Store::Open(Options(path), &error);
      if (store == nullptr) ::_exit(3);
      for (int i = 1;; ++i) {
        // The event number goes into detail, which the SQL below casts back to an integer. Event
        // and state name the same channel: i = 16 gives bit 0 and channel 1, i = 17 gives bit 1
        // and channel 2.
        store->AddEvent(Event(kT0 + i, "l", 1, 1u << (i % 16), "change", {"mqtt", ""}, std::to_string(i)));
        store->RecordChange({"l", 1, i % 16 + 1}, i % 2 == 0, kT0 + i, {"mqtt", ""});
        if (i % 25 == 0) {
          if (!store->Flush()) ::_exit(4);
          // Reported only after Flush returned true, so the parent never counts an event that was
          // not yet promised to be on disk. The order of these two steps is what the test rests
          // on.
          if (::write(fds[1], &i, sizeof i) != sizeof i) ::_exit(5);
          if (!sigkill && i == 500) ::_exit(0);  // the rest of the burst still queued
        }
      }
    }
    ::close(fds[1]);
    // The loop ends when read gives no full int. That happens once the child is gone, because the
    // parent closed its own copy of the write end; with that copy open the read would wait
    // forever.
    int flushed = 0, got = 0;
    while (::read(fds[0], &got, sizeof got) == sizeof got) {
      flushed = got;
      // Reports come every 25 events, so 300 is the twelfth. The child may have flushed more by
      // the time the signal lands, which is why the checks below look only at events up to
      // flushed. In the _exit case the parent reads on to 500.
      if (sigkill && flushed >= 300) {
        ::kill(pid, SIGKILL);
        break;
      }
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Catches a child that stopped early, for example with exit code 3 or 4. The checks on the
    // file would be weak or empty with a small number.
    ASSERT_GE(flushed, 300);
    if (sigkill) EXPECT_TRUE(WIFSIGNALED(status));
    else EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    {
      RawDb raw(path);
      // The two counts work together: the distinct count finds a lost event, the plain count finds
      // one written twice. Events above flushed may or may not be there and are left out of both.
      EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
      // Every flushed event is there, once.
      EXPECT_EQ(raw.Int("SELECT count(DISTINCT detail) FROM events WHERE CAST(detail AS INTEGER) <= " +
                        std::to_string(flushed)),
                flushed);
      EXPECT_EQ(raw.Int("SELECT count(*) FROM events WHERE CAST(detail AS INTEGER) <= " + std::to_string(flushed)),
                flushed);
    }
    auto store = MustOpen(Options(path));
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Health().state, StoreHealth::State::Ok);
    // Sixteen channels, each written at least once before the first flush.
    EXPECT_EQ(store->Load().channels.size(), 16u);
  }
}

// ---- history

class StoreHistory : public ::testing::Test {
 protected:
  // Eight rows chosen so that each filter separates some of them. The number in detail equals the
  // id the row gets in a new database, because rows are added in order. New rows belong at the
  // end: the expected lists below name these numbers.
  void SetUp() override {
    store_ = MustOpen(Options(dir_.path() / "relayd.db"));
    ASSERT_NE(store_, nullptr);
    // id: time, line, board, channels, kind, front, who
    add(kT0 + 0, "a", 1, 0x0001, "change", "mqtt", "");        // 1
    add(kT0 + 10, "a", 1, 0x0002, "command", "http", "ana");   // 2
    add(kT0 + 10, "a", 1, 0x0003, "change", "http", "ana");    // 3 (same ms as 2)
    add(kT0 + 20, "a", 2, 0x0001, "change", "http", "bo");     // 4
    add(kT0 + 30, "b", 1, 0x0001, "refusal", "http", "mqtt");  // 5 (who equal to a front's name)
    add(kT0 + 40, "a", -1, 0x0000, "line", "", "");            // 6
    add(kT0 + 50, "a", 1, 0x8000, "timer", "timer", "ana");    // 7
    add(kT0 + 60, "a", 1, 0x0000, "availability", "board", "");  // 8
    // Puts all eight rows in the file before a test queries them, so no result depends on when the
    // next batch would have run.
    ASSERT_TRUE(store_->Flush());
  }
  // Counts up n_ and writes "row N" as the detail, which Rows later reads back as the row's
  // number.
  void add(StoreTimeMs t, const char* line, int address, std::uint16_t channels, const char* kind, const char* front,
           const char* who) {
    store_->AddEvent(Event(t, line, address, channels, kind, {front, who}, "row " + std::to_string(++n_)));
  }
  // Runs one query and reduces the page to row numbers in the order returned. substr(4) cuts off
  // "row ". If next is given it receives the page's cursor, which is empty on the last page.
  std::vector<int> Rows(const HistoryQuery& q, std::optional<std::string>* next = nullptr) {
    HistoryPage page;
    std::string error;
    EXPECT_TRUE(store_->History(q, &page, &error)) << error;
    std::vector<int> out;
    for (const auto& r : page.rows) out.push_back(std::stoi(r.detail.substr(4)));
    if (next != nullptr) *next = page.next;
    return out;
  }

  // Members are destroyed in reverse order, so store_ closes before dir_ goes away. Swapping the
  // two would take the folder object away from under an open store.
  TempDir dir_;
  std::unique_ptr<Store> store_;
  int n_ = 0;
};

TEST_F(StoreHistory, FiltersInATable) {
  struct Case {
    const char* name;
    HistoryQuery query;
    std::vector<int> want;
  };
  // Builds a query from defaults plus the fields the lambda sets, so a table line shows just the
  // filter it is about.
  auto q = [](auto&& set) {
    HistoryQuery h;
    set(h);
    return h;
  };
  // Two cases traced. Since kT0 + 10 and until kT0 + 30 keeps rows 2 and 3 at +10 and row 4 at
  // +20; row 5 sits exactly on until and is left out. The cursor kT0 + 10 with id 3 means strictly
  // before that pair, so row 2 in the same millisecond still comes, then row 1.
  const Case cases[] = {
      {"all, newest first; same millisecond by id", {}, {8, 7, 6, 5, 4, 3, 2, 1}},
      {"line", q([](auto& h) { h.line = "b"; }), {5}},
      {"board", q([](auto& h) { h.line = "a"; h.address = 1; }), {8, 7, 3, 2, 1}},
      {"line events have board -1", q([](auto& h) { h.line = "a"; h.address = -1; }), {6}},
      {"channel 1 of a board: masks holding it", q([](auto& h) { h.line = "a"; h.address = 1; h.channel = 1; }), {3, 1}},
      {"channel 2", q([](auto& h) { h.line = "a"; h.address = 1; h.channel = 2; }), {3, 2}},
      {"channel 16", q([](auto& h) { h.channel = 16; }), {7}},
      {"since is inclusive", q([](auto& h) { h.since = kT0 + 10; h.until = kT0 + 30; }), {4, 3, 2}},
      {"until is exclusive", q([](auto& h) { h.until = kT0 + 10; }), {1}},
      {"source: a front", q([](auto& h) { h.source = "http"; }), {5, 4, 3, 2}},
      {"source: a who", q([](auto& h) { h.source = "ana"; }), {7, 3, 2}},
      {"source: front or who equal", q([](auto& h) { h.source = "mqtt"; }), {5, 1}},
      {"source: no substring", q([](auto& h) { h.source = "an"; }), {}},
      {"kind", q([](auto& h) { h.kind = "change"; }), {4, 3, 1}},
      {"limit", q([](auto& h) { h.limit = 2; }), {8, 7}},
      {"limit below 1 is 1", q([](auto& h) { h.limit = 0; }), {8}},
      {"before: inside one millisecond", q([](auto& h) { h.before = std::to_string(kT0 + 10) + ".3"; }), {2, 1}},
      {"before with filters", q([](auto& h) { h.line = "a"; h.address = 1; h.before = std::to_string(kT0 + 50) + ".7"; }),
       {3, 2, 1}},
      {"nothing matches", q([](auto& h) { h.line = "a"; h.address = 2; h.kind = "timer"; }), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Rows(c.query), c.want);
  }
}

TEST_F(StoreHistory, PagesWalkEveryRowOnce) {
  // The limits cover one row per page, pages that cut between rows 3 and 2 of the same
  // millisecond, a page exactly as long as the table, and one longer.
  for (int limit : {1, 2, 3, 7, 8, 100}) {
    SCOPED_TRACE("limit " + std::to_string(limit));
    std::vector<int> all;
    HistoryQuery q;
    q.limit = limit;
    std::optional<std::string> next;
    int pages = 0;
    do {
      const auto rows = Rows(q, &next);
      ASSERT_LE(rows.size(), static_cast<std::size_t>(limit));
      all.insert(all.end(), rows.begin(), rows.end());
      // The cursor of one page is the before of the next. If it held only the time, a page ending
      // at row 3 would skip row 2 or return row 3 again.
      q.before = next;
      // Ends the loop if a cursor stops moving forward; limit 1 needs eight pages, well below the
      // bound.
      ASSERT_LT(++pages, 20);
    } while (next);
    EXPECT_EQ(all, (std::vector<int>{8, 7, 6, 5, 4, 3, 2, 1}));
    // Eight rows divided by the limit, rounded up: limit 3 gives (8 + 2) / 3 = 3 pages of 3, 3 and
    // 2 rows. Limit 8 gives exactly one, so a full page with nothing behind it must not hand out a
    // cursor.
    EXPECT_EQ(pages, (8 + limit - 1) / limit);
  }
}

TEST_F(StoreHistory, RefusesBadCursorAndChannel) {
  // Channels run from 1 to 16, so 0 and 17 lie just outside. A cursor is a time and an id joined
  // by one dot: "x" is no number, "12" has no id and "1.2.3" has a part too many. An error is
  // wanted here, not an empty page.
  for (const auto& [channel, before] :
       std::vector<std::pair<std::optional<int>, std::optional<std::string>>>{
           {0, std::nullopt}, {17, std::nullopt}, {std::nullopt, "x"}, {std::nullopt, "12"}, {std::nullopt, "1.2.3"}}) {
    HistoryQuery q;
    q.channel = channel;
    q.before = before;
    HistoryPage page;
    std::string error;
    EXPECT_FALSE(store_->History(q, &page, &error)) << before.value_or("") << " " << channel.value_or(-1);
    EXPECT_FALSE(error.empty());
  }
}

TEST(Store, HistoryCsvQuotesAndJsonShape) {
  // One row needs no quoting. The other has a comma, quotes and line breaks in its fields, board
  // -1 for an event of the whole line, and an empty mask.
  StoreEvent plain = Event(kT0, "a", 3, 0x0005, "change", {"http", "ana"}, "channel 1 ON");
  plain.id = 7;
  StoreEvent odd = Event(kT0 + 1, "line, \"b\"", -1, 0, "line", {"mqtt", "x\ny"}, "said \"no\", then\r\nleft");
  odd.id = 8;
  odd.command_id = "c-1";
  odd.result = "timed out";
  const std::string csv = HistoryCsv({plain, odd});
  // A field is quoted only if it holds a comma, a quote or a line break, and quotes inside it are
  // doubled. Mask 0x0005 has bits 0 and 2 set and is written as "1 3"; board -1 and the empty mask
  // become empty fields. Records end in CRLF, while a line break inside a field stays as it was.
  EXPECT_EQ(csv,
            "id,time,time_ms,line,board,channels,kind,front,who,detail,command_id,result\r\n"
            "7,2025-12-06T05:46:40.000Z,1765000000000,a,3,1 3,change,http,ana,channel 1 ON,,\r\n"
            "8,2025-12-06T05:46:40.001Z,1765000000001,\"line, \"\"b\"\"\",,,line,mqtt,\"x\ny\","
            "\"said \"\"no\"\", then\r\nleft\",c-1,timed out\r\n");

  // The cursor text is the time and id of the last row, odd. HistoryJson passes it on as "next",
  // and a page without one gives null there.
  HistoryPage page{{plain, odd}, "1765000000001.8"};
  const auto json = nlohmann::json::parse(HistoryJson(page));
  EXPECT_EQ(json["next"], "1765000000001.8");
  ASSERT_EQ(json["rows"].size(), 2u);
  EXPECT_EQ(json["rows"][0]["channels"], nlohmann::json({1, 3}));
  EXPECT_EQ(json["rows"][0]["board"], 3);
  EXPECT_EQ(json["rows"][0]["time"], "2025-12-06T05:46:40.000Z");
  // JSON has a real null, so an empty command id and board -1 come out as null and not as an empty
  // string or a negative number.
  EXPECT_TRUE(json["rows"][0]["command_id"].is_null());
  EXPECT_TRUE(json["rows"][1]["board"].is_null());
  EXPECT_EQ(json["rows"][1]["source"]["who"], "x\ny");
  EXPECT_EQ(json["rows"][1]["result"], "timed out");
  EXPECT_TRUE(nlohmann::json::parse(HistoryJson({}))["next"].is_null());

  StoreTimeMs t = 0;
  std::int64_t id = 0;
  // Round trip: what HistoryCursor writes, ParseHistoryCursor must read back as the same time and
  // id, otherwise paging would lose its place.
  ASSERT_TRUE(ParseHistoryCursor(HistoryCursor(odd), &t, &id));
  EXPECT_EQ(t, odd.time_ms);
  EXPECT_EQ(id, 8);
}

// ---- retention

TEST(Store, PrunesRowsOlderThanKeepDays) {
  TempDir dir;
  const auto path = dir.path() / "relayd.db";
  auto options = Options(path);
  options.keep_days = 90;
  // With the clock fixed at kT0 the cut-off is kT0 minus 90 days. The rows at 100 days fall before
  // it and those at 89 days after it, on whatever day the test runs.
  options.now = [] { return kT0; };
  options.prune_interval = std::chrono::milliseconds(5);
  options.prune_step_rows = 40;
  {
    auto store = MustOpen(options);
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 200; ++i) store->AddEvent(Event(kT0 - 100 * kDay + i, "a", 1, 1, "change", {}, "old"));
    for (int i = 0; i < 50; ++i) store->AddEvent(Event(kT0 - 89 * kDay + i, "a", 1, 1, "change", {}, "kept"));
    ASSERT_TRUE(store->Flush());
    // Pruning runs in the background, so the test waits for the counter. 200 old rows at no more
    // than 40 a step need at least 5 steps.
    ASSERT_TRUE(WaitUntil([&] { return store->Stats().rows_pruned >= 200; })) << store->Stats().rows_pruned;
    // In steps of at most prune_step_rows.
    EXPECT_GE(store->Stats().prune_steps, 5u);
  }
  RawDb raw(path);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM events WHERE detail = 'old'"), 0);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM events WHERE detail = 'kept'"), 50);
}

// A busy line has something queued at every moment: pruning must still get its turn between
// batches. relayd starts on a file with more old rows than one step deletes, and the line is
// busy from the start: twenty new events every millisecond, so that the queue is never empty
// when the writer looks, whatever the machine's speed.
TEST(Store, PrunesWhileTheLineIsBusy) {
  TempDir dir;
  auto options = Options(dir.path() / "relayd.db");
  // No age limit while the file is being filled, so the 400 old rows are still there when the
  // store is opened again with keep_days at 90. Closing the store commits them.
  options.keep_days = 0;
  {
    auto store = MustOpen(options);
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 400; ++i) store->AddEvent(Event(kT0 - 100 * kDay + i, "a", 1, 1, "change", {}, "old"));
  }
  options.keep_days = 90;
  // A batch is due every 50 ms while pruning wants a turn every 5 ms. At 40 rows a step the 400
  // old rows need ten turns, all of them while new events keep arriving.
  options.batch_interval = std::chrono::milliseconds(50);
  options.prune_interval = std::chrono::milliseconds(5);
  options.prune_step_rows = 40;
  auto store = MustOpen(options);
  ASSERT_NE(store, nullptr);
  bool pruned = false;
  // The loop has to go on feeding events while it checks, so it carries its own deadline, the same
  // limit the shared wait helper is built around.
  const auto deadline = std::chrono::steady_clock::now() + testsupport::kWaitTimeout;
  for (int i = 0; !pruned && std::chrono::steady_clock::now() < deadline; ++i) {
    // These rows are dated kT0 or later, inside the 90 days, so pruning by age does not touch
    // them. Reaching 400 pruned rows therefore means that the old ones are gone.
    for (int j = 0; j < 20; ++j) store->AddEvent(Event(kT0 + i, "a", 1, 1, "change", {}, "new"));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    pruned = store->Stats().rows_pruned >= 400;
  }
  EXPECT_TRUE(pruned) << store->Stats().rows_pruned;
}

TEST(Store, PrunesOldestRowsWhileOverMaxSize) {
  TempDir dir;
  const auto path = dir.path() / "relayd.db";
  auto options = Options(path);
  // Switches the age rule off, so that every row removed here is removed because of the size limit
  // of 256 KiB.
  options.keep_days = 0;
  options.max_bytes = 256 * 1024;
  options.prune_interval = std::chrono::milliseconds(5);
  options.prune_step_rows = 50;
  const std::string filler(1000, 'x');
  std::int64_t biggest = 0;
  {
    auto store = MustOpen(options);
    ASSERT_NE(store, nullptr);
    for (int i = 0; i < 2000; ++i) {
      // The row number comes first and the x filler ends it, so LIKE '1999x%' and LIKE '0x%' each
      // match one row only. Two thousand rows of about 1 KB make some 2 MB, roughly eight times
      // the limit.
      store->AddEvent(Event(kT0 + i, "a", 1, 1, "change", {}, std::to_string(i) + filler));
      if (i % 200 == 199) {
        ASSERT_TRUE(store->Flush());
        RawDb raw(path);
        // Pruning already works while the rows are written, so the size is sampled every 200 rows
        // and the peak kept. Without a peak above the limit the final size would prove nothing.
        biggest = std::max<std::int64_t>(biggest, raw.Int("PRAGMA page_count") * raw.Int("PRAGMA page_size"));
      }
    }
    ASSERT_TRUE(store->Flush());
    // Pages on the free list still belong to the file but hold no rows, so they are subtracted.
    // Each call opens a fresh connection and closes it again, so it does not stay in the store's
    // way.
    auto used = [&] {
      RawDb raw(path);
      return (raw.Int("PRAGMA page_count") - raw.Int("PRAGMA freelist_count")) * raw.Int("PRAGMA page_size");
    };
    ASSERT_TRUE(WaitUntil([&] { return used() <= options.max_bytes; })) << used();
    EXPECT_GE(store->Stats().prune_steps, 10u);  // 2 MB down to 256 KB in steps of 50 rows
  }
  RawDb raw(path);
  // The newest row is kept, the oldest are gone, and the file gave its pages back.
  EXPECT_EQ(raw.Int("SELECT count(*) FROM events WHERE detail LIKE '1999x%'"), 1);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM events WHERE detail LIKE '0x%'"), 0);
  EXPECT_GT(biggest, 4 * options.max_bytes);
  // Measured after the store is closed. Deleting rows alone leaves the file as long as it was;
  // staying under 512 KiB after a peak above 1 MiB means free pages were really cut off.
  EXPECT_LE(static_cast<std::int64_t>(fs::file_size(path)), 2 * options.max_bytes);
}

// ---- faults

// A file system that refuses to grow the file (RLIMIT_FSIZE stands for a full disk): switching
// goes on, the store says so once, keeps the state in memory and writes it when it can again.
TEST(Store, FullDiskDegradesAndRecovers) {
  TempDir dir;
  const auto path = dir.path() / "relayd.db";
  // In a child because the size limit holds for the whole process. SIGXFSZ is ignored there since
  // its default action kills the process; ignored, a write past the limit fails with an error the
  // store can handle.
  const int code = RunChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    Logger log(LogLevel::Debug);
    // Atomic because the store may log from a thread other than the test's. The log and the
    // counters are declared before the store and so outlive it.
    std::atomic<int> degraded_lines{0};
    log.SetSink([&](LogLevel level, const std::string& text) {
      if (level == LogLevel::Error && text.find("degraded") != std::string::npos) ++degraded_lines;
    });
    auto options = Options(path);
    options.log = &log;
    std::string error;
    auto store = Store::Open(options, &error);
    CHILD_CHECK(store != nullptr, 10);
    std::atomic<int> reports{0};
    store->OnHealthChange([&](const StoreHealth&) { ++reports; });
    store->RecordChange({"l", 1, 1}, true, kT0, {"mqtt", ""});
    CHILD_CHECK(store->Flush(), 11);
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    std::uintmax_t biggest = 0;
    // Takes the largest of the database and its two side files, so that the limit blocks growth
    // but not the writing of what is already there. A side file that does not exist sets ec and is
    // skipped.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      std::error_code ec;
      const auto size = fs::file_size(path.string() + suffix, ec);
      if (!ec) biggest = std::max(biggest, size);
    }
    rlimit small = saved;
    // Lowers only the soft limit. The hard limit stays, which is what allows an unprivileged
    // process to raise it again further down. The files have 8 KiB left to grow, enough for just a
    // few of the 2000-byte events.
    small.rlim_cur = biggest + 8192;
    CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &small) == 0, 12);
    const std::string filler(2000, 'f');
    bool failed = false;
    for (int i = 0; i < 2000 && !failed; ++i) {
      store->AddEvent(Event(kT0 + i, "l", 1, 1, "change", {}, filler));
      // Flushes after each event so that the failure shows up at a known point. How many events
      // fit depends on the page layout, so the loop runs until Flush reports false, with 2000 as
      // the upper bound.
      failed = !store->Flush();
    }
    CHILD_CHECK(failed, 13);
    CHILD_CHECK(store->Health().state == StoreHealth::State::Degraded, 14);
    // Switching goes on: the state is taken and kept.
    store->RecordChange({"l", 1, 2}, true, kT0 + 5, {"http", "ana"});
    // This second failed Flush must not produce another log line or health report, which the
    // counts of 1 and 2 below verify. Load still returns both channels, as the state comes from
    // memory.
    CHILD_CHECK(!store->Flush(), 15);
    CHILD_CHECK(store->Load().channels.size() == 2, 16);
    CHILD_CHECK(::setrlimit(RLIMIT_FSIZE, &saved) == 0, 17);
    // Nothing tells the store that there is room again; it finds out by its own retry, set to 50
    // ms in Options.
    CHILD_CHECK(WaitUntil([&] { return store->Health().state == StoreHealth::State::Ok; }), 18);
    CHILD_CHECK(store->Flush(), 19);
    CHILD_CHECK(degraded_lines == 1, 20);
    CHILD_CHECK(reports == 2, 21);  // degraded, then ok
    CHILD_CHECK(store->Stats().recoveries == 1, 22);
    return 0;
  });
  ASSERT_EQ(code, 0);
  RawDb raw(path);
  EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
  // Channel 2 was switched while every write failed. Finding its source in the file shows that the
  // state was kept and written later, not just held for Load.
  EXPECT_EQ(raw.Text("SELECT changed_who FROM channels WHERE channel = 2"), "ana");
  EXPECT_EQ(raw.Int("SELECT count(*) FROM channels"), 2);
}

// A read-only file: the tests run as root, for whom permission bits stop nothing, so the child
// gives up root (uid and gid 65534) before it touches the file; the folder is handed to that
// user. The same test runs unchanged as an ordinary user.
TEST(Store, ReadOnlyFileDegradesAndRecovers) {
  TempDir dir;
  const auto path = dir.path() / "relayd.db";
  if (::getuid() == 0) {
    ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  }
  const int code = RunChild([&] {
    if (::getuid() == 0) {
      // The order matters: once setuid has given up root, the process may no longer change its
      // groups or gid. A failed step ends the child, because as root the checks below would prove
      // nothing.
      CHILD_CHECK(::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0, 30);
    }
    std::string error;
    {
      auto store = Store::Open(Options(path), &error);
      CHILD_CHECK(store != nullptr, 31);
      store->RecordChange({"l", 1, 1}, true, kT0, {"mqtt", ""});
      CHILD_CHECK(store->Flush(), 32);
    }
    // Done after the first store is closed, so the next open is the one that meets a file it may
    // read but not write.
    CHILD_CHECK(::chmod(path.c_str(), 0400) == 0, 33);
    // Permission bits must really stop this user now.
    CHILD_CHECK(::open(path.c_str(), O_WRONLY) < 0 && errno == EACCES, 34);
    Logger log(LogLevel::Debug);
    std::atomic<int> degraded_lines{0};
    log.SetSink([&](LogLevel level, const std::string& text) {
      if (level == LogLevel::Error && text.find("read-only") != std::string::npos) ++degraded_lines;
    });
    auto options = Options(path);
    options.log = &log;
    {
      auto store = Store::Open(options, &error);
      CHILD_CHECK(store != nullptr, 35);
      // A file that cannot be written still opens: the store comes back degraded with the reason
      // in why, and does not return null.
      CHILD_CHECK(store->Health().state == StoreHealth::State::Degraded, 36);
      CHILD_CHECK(store->Health().why.find("read-only") != std::string::npos, 37);
      // What the file had is read all the same.
      CHILD_CHECK(store->Load().channels.size() == 1 && store->Load().channels[0].confirmed == true, 38);
      store->RecordChange({"l", 1, 2}, true, kT0 + 1, {"http", "bo"});
      store->SetTimer({{"l", 1, 2}, false, kT0 + 60000, {"http", "bo"}, "channel 2 ON for 60 s", false});
      CHILD_CHECK(!store->Flush(), 39);
      // Gives write permission back while the store is open. Recovery has to come from the retry,
      // without a reopen.
      CHILD_CHECK(::chmod(path.c_str(), 0600) == 0, 40);
      const bool recovered = WaitUntil([&] { return store->Health().state == StoreHealth::State::Ok; });
      if (!recovered) std::fprintf(stderr, "child: still degraded: %s\n", store->Health().why.c_str());
      CHILD_CHECK(recovered, 41);
      CHILD_CHECK(store->Flush(), 42);
      CHILD_CHECK(degraded_lines == 1, 43);
    }
    // A new store reads only what is in the file, so the channel and timer recorded while it was
    // read-only must have been written after recovery. Channel 2 is at index 1 because the
    // snapshot is sorted by key.
    auto store = Store::Open(Options(path), &error);
    CHILD_CHECK(store != nullptr, 44);
    const auto snap = store->Load();
    CHILD_CHECK(snap.channels.size() == 2 && snap.channels[1].changed_by.who == "bo", 45);
    CHILD_CHECK(snap.timers.size() == 1 && snap.timers[0].command == "channel 2 ON for 60 s", 46);
    return 0;
  });
  EXPECT_EQ(code, 0);
}

// Events wait in memory up to a cap while the file cannot be written; beyond it they are
// dropped and counted (said once), the state never is.
TEST(Store, EventQueueIsCappedWhileDegraded) {
  TempDir dir;
  // A plain file where the folder should be makes the path impossible to create, even for root.
  // Removing it ends the fault, and the store then makes the folder itself.
  const auto blocker = dir.path() / "state";
  std::ofstream(blocker) << "a file where the folder should be";
  const auto path = blocker / "relayd.db";
  Logger log(LogLevel::Debug);
  // The sink may be called from the store's own thread while the test reads the list, so both
  // sides take the lock.
  std::mutex mutex;
  std::vector<std::string> warnings;
  log.SetSink([&](LogLevel level, const std::string& text) {
    std::lock_guard lock(mutex);
    if (level == LogLevel::Warning) warnings.push_back(text);
  });
  auto options = Options(path);
  options.log = &log;
  options.max_queued_events = 5;
  {
    auto store = MustOpen(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Health().state, StoreHealth::State::Degraded);
    for (int i = 0; i < 12; ++i) store->AddEvent(Event(kT0 + i, "l", 1, 1, "change", {}, std::to_string(i)));
    for (int c = 1; c <= 16; ++c) store->RecordChange({"l", 1, c}, true, kT0, {"mqtt", ""});
    // Twelve events against a cap of 5 leave 7 dropped. The first five are kept and the later ones
    // refused, as the "0 1 2 3 4" at the end shows. The sixteen channel states do not count toward
    // the cap.
    EXPECT_EQ(store->Stats().events_dropped, 7u);
    {
      std::lock_guard lock(mutex);
      EXPECT_EQ(warnings.size(), 1u);
    }
    fs::remove(blocker);
    ASSERT_TRUE(WaitUntil([&] { return store->Health().state == StoreHealth::State::Ok; }));
    ASSERT_TRUE(store->Flush());
    // The folder it made is private.
    EXPECT_EQ(fs::status(blocker).permissions() & fs::perms::all, fs::perms::owner_all);
  }
  RawDb raw(path);
  EXPECT_EQ(raw.Int("SELECT count(*) FROM channels"), 16);
  EXPECT_EQ(raw.Text("SELECT group_concat(detail, ' ') FROM (SELECT detail FROM events ORDER BY id)"), "0 1 2 3 4");
}

// The file could not be read at start (here: its folder was away), so the store began with
// nothing; when the file is back, the states it held for channels nobody switched since are
// kept, not wiped by writing the in-memory picture over them.
TEST(Store, StateFromBeforeAFaultAtStartIsKept) {
  TempDir dir;
  const auto folder = dir.path() / "state";
  const auto path = folder / "relayd.db";
  {
    auto store = MustOpen(Options(path));
    ASSERT_NE(store, nullptr);
    store->RecordChange({"l", 1, 1}, true, kT0, {"http", "ana"});
    store->RecordChange({"gone", 9, 1}, true, kT0, {"http", "ana"});
    // This timer is in the file but unknown to the store that starts without it. After the fault
    // it must not come back, although the state of the same channel does.
    store->SetTimer({{"l", 1, 1}, false, kT0 + 1000, {"http", "ana"}, "channel 1 ON for 1 s", false});
  }
  fs::rename(folder, dir.path() / "away");
  std::ofstream(folder) << "a file where the folder should be";
  {
    auto store = MustOpen(Options(path));
    ASSERT_NE(store, nullptr);
    ASSERT_EQ(store->Health().state, StoreHealth::State::Degraded);
    EXPECT_TRUE(store->Load().channels.empty());
    // Called while the store knows of no channels, so there is nothing to drop yet. The rule still
    // has to hold once the old file is read: its three states shrink with the board "gone" to
    // channels 1 and 2 of "l".
    store->KeepOnly({{"l", 1}});
    store->RecordChange({"l", 1, 2}, true, kT0 + 1, {"mqtt", ""});
    fs::remove(folder);
    fs::rename(dir.path() / "away", folder);
    ASSERT_TRUE(WaitUntil([&] { return store->Health().state == StoreHealth::State::Ok; }));
    ASSERT_TRUE(store->Flush());
    EXPECT_EQ(store->Load().channels.size(), 2u);
  }
  auto store = MustOpen(Options(path));
  ASSERT_NE(store, nullptr);
  const auto snap = store->Load();
  // Channel 1 as it was, channel 2 as switched while degraded; the board the configuration
  // lost stays dropped, and so does the timer relayd never knew of.
  ASSERT_EQ(snap.channels.size(), 2u);
  EXPECT_EQ(snap.channels[0].changed_by.who, "ana");
  EXPECT_EQ(snap.channels[1].key.channel, 2);
  EXPECT_TRUE(snap.timers.empty());
}

// relayd stopping while the store is degraded: the file may be back by then (the disk was
// cleaned up) although the next retry is far off; closing tries once more.
TEST(Store, ClosingTriesOnceMoreWhenDegraded) {
  TempDir dir;
  const auto blocker = dir.path() / "state";
  std::ofstream(blocker) << "a file where the folder should be";
  const auto path = blocker / "relayd.db";
  auto options = Options(path);
  // With the next retry an hour away and no Flush in the test, the destructor is the only thing
  // left that can write the rows.
  options.retry_interval = std::chrono::hours(1);
  {
    auto store = MustOpen(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Health().state, StoreHealth::State::Degraded);
    store->RecordChange({"l", 1, 3}, true, kT0, {"http", "ana"});
    store->AddEvent(Event(kT0, "l", 1, 4, "change", {"http", "ana"}, "channel 3 ON"));
    fs::remove(blocker);
  }
  RawDb raw(path);
  EXPECT_EQ(raw.Text("SELECT changed_who FROM channels WHERE channel = 3"), "ana");
  EXPECT_EQ(raw.Text("SELECT detail FROM events"), "channel 3 ON");
}

TEST(Store, CorruptFileIsMovedAsideAndANewOneMade) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
  };
  const Case cases[] = {
      {"not a database at all",
       [](const fs::path& p) { std::ofstream(p, std::ios::binary | std::ios::trunc) << std::string(8192, 'z'); }},
      {"a page of the history overwritten",
       [](const fs::path& p) {
         const auto size = fs::file_size(p);
         std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
         // Leave the header page alone so that the file still opens; garble the rest.
         for (std::uintmax_t at = 4096; at + 512 <= size; at += 4096) {
           f.seekp(static_cast<std::streamoff>(at + 100));
           f << std::string(300, '\x5a');
         }
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir.path() / "relayd.db";
    {
      auto store = MustOpen(Options(path));
      ASSERT_NE(store, nullptr);
      for (int i = 0; i < 300; ++i) store->AddEvent(Event(kT0 + i, "a", 1, 1, "change", {}, std::string(200, 'd')));
      store->RecordChange({"a", 1, 1}, true, kT0, {"mqtt", ""});
    }
    c.damage(path);
    // Read before the store opens, to compare with the file moved aside. What is set aside must be
    // the damaged file byte for byte, so that someone can still try to rescue data from it.
    const std::string damaged = ReadFile(path);
    Logger log(LogLevel::Debug);
    std::vector<std::string> errors;
    log.SetSink([&](LogLevel level, const std::string& text) {
      if (level == LogLevel::Error) errors.push_back(text);
    });
    auto options = Options(path);
    options.log = &log;
    options.now = [] { return kT0; };
    auto store = MustOpen(options);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Health().state, StoreHealth::State::Ok);
    EXPECT_TRUE(store->Load().channels.empty());
    // The suffix is the store's clock in UTC to the second; with now fixed at kT0 it is known in
    // advance.
    const auto aside = dir.path() / "relayd.db.corrupt-20251206T054640Z";
    ASSERT_TRUE(fs::exists(aside));
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files on a mismatch.
    EXPECT_TRUE(ReadFile(aside) == damaged) << "rewritten, not moved";
    EXPECT_EQ(errors.size(), 1u);
    store->RecordChange({"a", 1, 2}, true, kT0, {"mqtt", ""});
    ASSERT_TRUE(store->Flush());
    RawDb raw(path);
    EXPECT_EQ(raw.Text("PRAGMA integrity_check"), "ok");
    // Only channel 2, switched after the new file was made. A count of 2 would mean that state
    // from the damaged file had slipped in.
    EXPECT_EQ(raw.Int("SELECT count(*) FROM channels"), 1);
  }
}

TEST(Store, FileIsRelaydsAlone) {
  TempDir dir;
  // With this umask files would normally come out as 0644 and folders as 0755, so the private
  // modes checked below must be the store's own doing. The umask belongs to the whole process and
  // is put back at the end.
  const mode_t old_mask = ::umask(022);
  const auto path = dir.path() / "new" / "deeper" / "relayd.db";
  {
    auto store = MustOpen(Options(path));
    ASSERT_NE(store, nullptr);
    store->RecordChange({"a", 1, 1}, true, kT0, {});
    ASSERT_TRUE(store->Flush());
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    // Checked while the store is open, since SQLite normally removes the -wal file when the last
    // connection closes. It holds the same data as the database and needs the same protection.
    EXPECT_EQ(fs::status(path.string() + "-wal").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(path.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Both levels were missing, and each folder the store creates has to be private, not just the
    // innermost one.
    EXPECT_EQ(fs::status(dir.path() / "new").permissions() & fs::perms::all, fs::perms::owner_all);
  }
  // A file someone opened up is closed again.
  ::chmod(path.c_str(), 0664);
  {
    auto store = MustOpen(Options(path));
    ASSERT_NE(store, nullptr);
  }
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ::umask(old_mask);
}

TEST(Store, RefusesPathsThatAreNotItsOwnFile) {
  TempDir dir;
  // A proper store file, so that when link.db is refused the reason can only be the link and not
  // what it points to.
  const auto real = dir.path() / "real.db";
  {
    auto store = MustOpen(Options(real));
    ASSERT_NE(store, nullptr);
  }
  const std::string before = ReadFile(real);
  fs::create_symlink(real, dir.path() / "link.db");
  fs::create_directory(dir.path() / "folder.db");
  // Opening through this link with the create flag would make the target, which is why the test
  // looks for "nowhere" at the end. Opening a FIFO, made next, can block until another process
  // opens its other end, so a refusal has to come without waiting.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling.db");
  ::mkfifo((dir.path() / "fifo.db").c_str(), 0600);
  for (const char* name : {"link.db", "folder.db", "dangling.db", "fifo.db"}) {
    SCOPED_TRACE(name);
    std::string error;
    auto store = Store::Open(Options(dir.path() / name), &error);
    EXPECT_EQ(store, nullptr);
    EXPECT_NE(error.find(name), std::string::npos) << error;
  }
  EXPECT_TRUE(ReadFile(real) == before) << "the file was changed";
  EXPECT_FALSE(fs::exists(dir.path() / "nowhere"));
}

TEST(Store, NewerSchemaIsRefusedAndLeftAlone) {
  TempDir dir;
  const auto path = dir.path() / "relayd.db";
  {
    // In its own block so that the raw connection is closed and the file complete before its bytes
    // and time are taken.
    RawDb raw(path);
    ASSERT_TRUE(raw.Exec("CREATE TABLE future(x); INSERT INTO future VALUES (42); PRAGMA user_version = " +
                         std::to_string(kStoreSchemaVersion + 1)));
  }
  const std::string before = ReadFile(path);
  const auto mtime = fs::last_write_time(path);
  std::string error;
  auto store = Store::Open(Options(path), &error);
  EXPECT_EQ(store, nullptr);
  EXPECT_NE(error.find("schema version " + std::to_string(kStoreSchemaVersion + 1)), std::string::npos) << error;
  // Even switching to WAL mode would alter the file's header, so equal bytes, an equal time and no
  // -wal file together show that the version is checked before anything is set up.
  EXPECT_TRUE(ReadFile(path) == before) << "the file was changed";
  EXPECT_EQ(fs::last_write_time(path), mtime);
  EXPECT_FALSE(fs::exists(path.string() + "-wal"));
}

// A database of something else at the path (version 0 but not empty): not relayd's to change.
TEST(Store, ForeignDatabaseIsRefusedAndLeftAlone) {
  TempDir dir;
  const auto path = dir.path() / "relayd.db";
  {
    RawDb raw(path);
    // The table has the name of one of the store's own, and user_version stays at SQLite's default
    // of 0. A check by version or by table name alone could take this file for its own.
    ASSERT_TRUE(raw.Exec("CREATE TABLE events(who, what); INSERT INTO events VALUES ('someone', 'else')"));
  }
  const std::string before = ReadFile(path);
  std::string error;
  auto store = Store::Open(Options(path), &error);
  EXPECT_EQ(store, nullptr);
  EXPECT_NE(error.find("not relayd's"), std::string::npos) << error;
  EXPECT_TRUE(ReadFile(path) == before) << "the file was changed";
  RawDb raw(path);
  // WAL mode is stored in the database file and would outlast the refused open, so "delete",
  // SQLite's default, shows the mode was not changed.
  EXPECT_EQ(raw.Text("PRAGMA journal_mode"), "delete");
}

TEST(Store, OffKeepsNothing) {
  TempDir dir;
  const auto cwd = fs::current_path();
  // "off" is a relative path if taken as a file name. With the temporary folder as the working
  // directory, a file created by mistake would land there and be found by is_empty.
  fs::current_path(dir.path());
  {
    std::string error;
    StoreOptions options;
    options.path = "off";
    auto store = Store::Open(options, &error);
    ASSERT_NE(store, nullptr) << error;
    EXPECT_EQ(store->Health().state, StoreHealth::State::Off);
    store->RecordChange({"a", 1, 1}, true, kT0, {"mqtt", ""});
    store->SetTimer({{"a", 1, 1}, false, kT0, {}, "x", false});
    store->AddEvent(Event(kT0, "a", 1, 1, "change", {}, "x"));
    // False because nothing was written, while History below succeeds with no rows: asking a
    // switched-off store for its history is not an error.
    EXPECT_FALSE(store->Flush());
    EXPECT_TRUE(store->Load().channels.empty());
    EXPECT_TRUE(store->Load().timers.empty());
    HistoryPage page;
    EXPECT_TRUE(store->History({}, &page, &error));
    EXPECT_TRUE(page.rows.empty());
  }
  // The result is taken first and checked last, so the working directory is restored before the
  // folder object is destroyed, whatever the result.
  const bool empty = fs::is_empty(dir.path());
  fs::current_path(cwd);
  EXPECT_TRUE(empty);
}

TEST(Store, KeepOnlyDropsBoardsTheConfigurationLost) {
  TempDir dir;
  const auto path = dir.path() / "relayd.db";
  {
    auto store = MustOpen(Options(path));
    ASSERT_NE(store, nullptr);
    store->RecordChange({"a", 1, 1}, true, kT0, {});
    store->RecordChange({"a", 2, 3}, true, kT0, {});
    store->RecordChange({"old", 1, 1}, true, kT0, {});
    store->SetTimer({{"old", 1, 1}, false, kT0, {}, "x", false});
    store->SetTimer({{"a", 1, 1}, false, kT0, {}, "y", false});
  }
  {
    auto store = MustOpen(Options(path));
    ASSERT_NE(store, nullptr);
    // Matching goes by line and address. Board 2 of "b" has nothing stored and is ignored, board 2
    // of "a" loses channel 3, and line "old" loses a channel and a timer.
    const StoreDropped dropped = store->KeepOnly({{"a", 1}, {"b", 2}});
    EXPECT_EQ(dropped.channels, 2u);
    EXPECT_EQ(dropped.timers, 1u);
    // Each board is listed once, sorted by line and address, even where both a channel and a timer
    // were dropped. The text takes singular and plural from the counts: "2 channel states" but "1
    // timer".
    EXPECT_EQ(dropped.boards, (std::vector<StoreBoardRef>{{"a", 2}, {"old", 1}}));
    EXPECT_EQ(dropped.Text(), "2 channel states and 1 timer of line a board 2, line old board 1");
    EXPECT_TRUE(store->KeepOnly({{"a", 1}}).empty());
  }
  // Opened once more to show that the drop reached the file and was not just applied to the state
  // in memory.
  auto store = MustOpen(Options(path));
  ASSERT_NE(store, nullptr);
  const auto snap = store->Load();
  ASSERT_EQ(snap.channels.size(), 1u);
  EXPECT_EQ(snap.channels[0].key, (ChannelKey{"a", 1, 1}));
  ASSERT_EQ(snap.timers.size(), 1u);
  EXPECT_EQ(snap.timers[0].command, "y");
}

TEST(Store, DefaultPathFollowsTheEnvironment) {
  struct Case {
    const char* state;
    const char* xdg;
    const char* home;
    std::string want;
  };
  // The order is STATE_DIRECTORY, then XDG_STATE_HOME, then HOME with .local/state. Of a
  // colon-separated list the first entry counts, an empty value is treated like a missing one, and
  // a relative XDG path is passed over. With none of them the result is empty.
  const Case cases[] = {
      {"/var/lib/relayd", "/x", "/h", "/var/lib/relayd/relayd.db"},
      {"/var/lib/relayd:/var/lib/other", nullptr, nullptr, "/var/lib/relayd/relayd.db"},
      {nullptr, "/home/u/.st", "/home/u", "/home/u/.st/relayd/relayd.db"},
      {"", "", "/home/u", "/home/u/.local/state/relayd/relayd.db"},
      {nullptr, "relative", "/home/u", "/home/u/.local/state/relayd/relayd.db"},
      {nullptr, nullptr, nullptr, ""},
  };
  for (const auto& c : cases) {
    // DefaultStorePath takes the lookup as an argument, so the cases run without changing the real
    // environment of the process. Like getenv, it returns null for a variable that is not set.
    auto env = [&](const char* name) -> const char* {
      if (std::string(name) == "STATE_DIRECTORY") return c.state;
      if (std::string(name) == "XDG_STATE_HOME") return c.xdg;
      if (std::string(name) == "HOME") return c.home;
      return nullptr;
    };
    EXPECT_EQ(DefaultStorePath(env), c.want);
  }
}

}  // namespace
}  // namespace relayd
