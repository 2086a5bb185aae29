#include "store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace relayd {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The condition of the index that holds channel c's rows. A query names it in these very words
// so that SQLite sees the index applies.
std::string ChannelCondition(int channel) { return "(channels & " + std::to_string(1 << (channel - 1)) + ") != 0"; }

// Each step takes the schema from version i to i + 1, in one transaction of its own. Steps are
// only ever appended: a file of any earlier version is brought up to date step by step.
std::vector<std::string> Migrations() {
  std::string first =
      "CREATE TABLE channels("
      "  line TEXT NOT NULL, address INTEGER NOT NULL, channel INTEGER NOT NULL,"
      "  commanded INTEGER, confirmed INTEGER,"
      "  changed_ms INTEGER NOT NULL DEFAULT 0, changed_front TEXT NOT NULL DEFAULT '',"
      "  changed_who TEXT NOT NULL DEFAULT '',"
      "  PRIMARY KEY (line, address, channel)) WITHOUT ROWID;"
      "CREATE TABLE timers("
      "  line TEXT NOT NULL, address INTEGER NOT NULL, channel INTEGER NOT NULL,"
      "  target INTEGER NOT NULL, due_ms INTEGER NOT NULL, front TEXT NOT NULL, who TEXT NOT NULL,"
      "  command TEXT NOT NULL, owed INTEGER NOT NULL,"
      "  PRIMARY KEY (line, address, channel)) WITHOUT ROWID;"
      "CREATE TABLE events("
      "  id INTEGER PRIMARY KEY, time_ms INTEGER NOT NULL, line TEXT NOT NULL,"
      "  address INTEGER NOT NULL, channels INTEGER NOT NULL, kind TEXT NOT NULL,"
      "  front TEXT NOT NULL, who TEXT NOT NULL, detail TEXT NOT NULL,"
      "  command_id TEXT, result TEXT);"
      // One board over time, newest first; time alone (retention, queries without a board);
      // the sender, by front and by name.
      "CREATE INDEX events_board ON events(line, address, time_ms);"
      "CREATE INDEX events_time ON events(time_ms);"
      "CREATE INDEX events_front ON events(front, time_ms);"
      "CREATE INDEX events_who ON events(who, time_ms);";
  // One channel of one board: a small index per channel holding only the rows that touch it,
  // so that a quiet channel of a busy board is found without reading the board's other rows.
  for (int c = 1; c <= 16; ++c) {
    first += "CREATE INDEX events_channel" + std::to_string(c) + " ON events(line, address, time_ms) WHERE " +
             ChannelCondition(c) + ";";
  }
  return {first};
}

constexpr auto kIdlePruneCheck = std::chrono::seconds(60);

std::string Errno(const std::string& what, int err) { return what + ": " + std::strerror(err); }

std::string SqlWhy(sqlite3* db, int rc, const std::string& what) {
  std::string why = what + ": " + sqlite3_errstr(rc);
  if (db != nullptr) {
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && std::strcmp(msg, sqlite3_errstr(rc)) != 0) why += std::string(" (") + msg + ")";
  }
  return why;
}

bool IsCorrupt(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

// mkdir -p, each folder it makes private to relayd.
bool MakeFolders(const std::string& folder, std::string* why) {
  if (folder.empty()) return true;
  struct stat st {};
  if (::stat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    *why = folder + " is not a folder";
    return false;
  }
  const auto slash = folder.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeFolders(folder.substr(0, slash), why)) return false;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    *why = Errno("cannot make " + folder, errno);
    return false;
  }
  return true;
}

std::string Parent(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// A prepared statement, reset on every use.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  bool ok() const { return rc_ == SQLITE_OK; }
  int rc() const { return rc_; }
  sqlite3_stmt* get() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = SQLITE_OK;
};

void BindText(sqlite3_stmt* s, int i, const std::string& text) {
  sqlite3_bind_text(s, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}
void BindOptText(sqlite3_stmt* s, int i, const std::optional<std::string>& text) {
  if (text) BindText(s, i, *text);
  else sqlite3_bind_null(s, i);
}
void BindOptBool(sqlite3_stmt* s, int i, const std::optional<bool>& v) {
  if (v) sqlite3_bind_int(s, i, *v ? 1 : 0);
  else sqlite3_bind_null(s, i);
}
std::string ColText(sqlite3_stmt* s, int i) {
  const auto* p = sqlite3_column_text(s, i);
  return p == nullptr ? std::string() : std::string(reinterpret_cast<const char*>(p), sqlite3_column_bytes(s, i));
}
std::optional<std::string> ColOptText(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return ColText(s, i);
}
std::optional<bool> ColOptBool(sqlite3_stmt* s, int i) {
  if (sqlite3_column_type(s, i) == SQLITE_NULL) return std::nullopt;
  return sqlite3_column_int(s, i) != 0;
}

// The result of a one-value query, or the error code.
int QueryInt(sqlite3* db, const char* sql, std::int64_t* out) {
  Stmt s(db, sql);
  if (!s.ok()) return s.rc();
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
  *out = sqlite3_column_int64(s.get(), 0);
  return SQLITE_OK;
}

int QueryText(sqlite3* db, const char* sql, std::string* out) {
  Stmt s(db, sql);
  if (!s.ok()) return s.rc();
  const int rc = sqlite3_step(s.get());
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? SQLITE_ERROR : rc;
  *out = ColText(s.get(), 0);
  return SQLITE_OK;
}

}  // namespace

StoreTimeMs StoreNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

const char* StoreStateName(StoreHealth::State state) {
  switch (state) {
    case StoreHealth::State::Ok: return "ok";
    case StoreHealth::State::Degraded: return "degraded";
    case StoreHealth::State::Off: return "off";
  }
  return "ok";
}

std::string StoreDropped::Text() const {
  std::string text = std::to_string(channels) + (channels == 1 ? " channel state" : " channel states") + " and " +
                     std::to_string(timers) + (timers == 1 ? " timer" : " timers") + " of ";
  for (std::size_t i = 0; i < boards.size(); ++i) {
    if (i > 0) text += ", ";
    text += "line " + boards[i].line + " board " + std::to_string(boards[i].address);
  }
  return text;
}

std::string HistoryCursor(const StoreEvent& row) {
  return std::to_string(row.time_ms) + "." + std::to_string(row.id);
}

bool ParseHistoryCursor(const std::string& text, StoreTimeMs* time_ms, std::int64_t* id) {
  long long t = 0, i = 0;
  char end = 0;
  if (text.empty() || text.size() > 48) return false;
  if (std::sscanf(text.c_str(), "%lld.%lld%c", &t, &i, &end) != 2) return false;
  if (text.front() == '+' || text.front() == ' ') return false;
  *time_ms = t;
  *id = i;
  return true;
}

namespace {

std::string ChannelList(std::uint16_t mask, const char* sep) {
  std::string out;
  for (int c = 1; c <= 16; ++c) {
    if ((mask & (1u << (c - 1))) == 0) continue;
    if (!out.empty()) out += sep;
    out += std::to_string(c);
  }
  return out;
}

std::string CsvField(const std::string& value) {
  if (value.find_first_of(",\"\r\n") == std::string::npos) return value;
  std::string out = "\"";
  for (char c : value) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string HistoryCsv(const std::vector<StoreEvent>& rows) {
  std::string out = "id,time,time_ms,line,board,channels,kind,front,who,detail,command_id,result\r\n";
  for (const auto& r : rows) {
    const std::string fields[] = {std::to_string(r.id),
                                  IsoTime(r.time_ms),
                                  std::to_string(r.time_ms),
                                  r.line,
                                  r.address < 0 ? std::string() : std::to_string(r.address),
                                  ChannelList(r.channels, " "),
                                  r.kind,
                                  r.source.front,
                                  r.source.who,
                                  r.detail,
                                  r.command_id.value_or(""),
                                  r.result.value_or("")};
    for (std::size_t i = 0; i < std::size(fields); ++i) {
      if (i > 0) out += ',';
      out += CsvField(fields[i]);
    }
    out += "\r\n";
  }
  return out;
}

std::string HistoryJson(const HistoryPage& page) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : page.rows) {
    nlohmann::json channels = nlohmann::json::array();
    for (int c = 1; c <= 16; ++c) {
      if ((r.channels & (1u << (c - 1))) != 0) channels.push_back(c);
    }
    nlohmann::json row = {{"id", r.id},
                          {"time", IsoTime(r.time_ms)},
                          {"time_ms", r.time_ms},
                          {"line", r.line},
                          {"board", r.address < 0 ? nlohmann::json() : nlohmann::json(r.address)},
                          {"channels", channels},
                          {"kind", r.kind},
                          {"source", {{"front", r.source.front}, {"who", r.source.who}}},
                          {"detail", r.detail},
                          {"command_id", r.command_id ? nlohmann::json(*r.command_id) : nlohmann::json()},
                          {"result", r.result ? nlohmann::json(*r.result) : nlohmann::json()}};
    rows.push_back(std::move(row));
  }
  nlohmann::json out = {{"rows", rows}, {"next", page.next ? nlohmann::json(*page.next) : nlohmann::json()}};
  // Bytes that are not UTF-8 (a name from a broker) must not make the answer fail.
  return out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string DefaultStorePath(const std::function<const char*(const char*)>& env) {
  auto get = [&](const char* name) -> std::string {
    const char* v = env ? env(name) : std::getenv(name);
    return v == nullptr ? std::string() : std::string(v);
  };
  const std::string state = get("STATE_DIRECTORY");
  if (!state.empty()) {
    const std::string first = state.substr(0, state.find(':'));
    if (!first.empty()) return first + "/relayd.db";
  }
  const std::string xdg = get("XDG_STATE_HOME");
  // The XDG rules: a relative value is to be ignored.
  if (!xdg.empty() && xdg.front() == '/') return xdg + "/relayd/relayd.db";
  const std::string home = get("HOME");
  if (!home.empty()) return home + "/.local/state/relayd/relayd.db";
  return {};
}

// ---------------------------------------------------------------------------------------------

class Store::Impl {
 public:
  explicit Impl(StoreOptions options) : opt_(std::move(options)) {
    if (!opt_.now) opt_.now = StoreNowMs;
    opt_.prune_step_rows = std::max(1, opt_.prune_step_rows);
  }
  ~Impl() { Stop(); }

  bool off() const { return off_; }

  // Runs on the caller's thread before the writer starts. False: refused.
  bool Start(bool off, std::string* error) {
    off_ = off;
    if (off_) {
      health_.state = StoreHealth::State::Off;
      return true;
    }
    std::string why;
    const OpenStatus status = OpenFile(&why);
    if (status == OpenStatus::Refused) {
      *error = why;
      return false;
    }
    if (db_ != nullptr) {
      LoadFromFile();
      loaded_ = true;
    }
    if (status == OpenStatus::ReadOnly) CloseFile();
    if (status != OpenStatus::Ok) {
      // Nothing is lost by writing everything again once the file can be written.
      rewrite_all_ = true;
      SetDegraded(why);
      next_retry_ = SteadyClock::now() + opt_.retry_interval;
    }
    next_prune_ = SteadyClock::now();
    writer_ = std::thread([this] { WriterLoop(); });
    return true;
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return;
      stop_ = true;
    }
    wake_.notify_all();
    if (writer_.joinable()) writer_.join();
    CloseFile();
    std::lock_guard lock(read_mutex_);
    if (reader_ != nullptr) sqlite3_close_v2(reader_);
    reader_ = nullptr;
  }

  StoreSnapshot Load() const {
    std::lock_guard lock(mutex_);
    StoreSnapshot snap;
    for (const auto& [key, rec] : channels_) snap.channels.push_back(rec);
    for (const auto& [key, timer] : timers_) snap.timers.push_back(timer);
    return snap;
  }

  StoreDropped KeepOnly(const std::vector<StoreBoardRef>& boards) {
    const std::set<StoreBoardRef> keep(boards.begin(), boards.end());
    StoreDropped dropped;
    std::set<StoreBoardRef> touched;
    {
      std::lock_guard lock(mutex_);
      keep_ = keep;
      for (auto it = channels_.begin(); it != channels_.end();) {
        const StoreBoardRef ref{it->first.line, it->first.address};
        const bool bad_channel = it->first.channel < 1 || it->first.channel > 16;
        if (keep.count(ref) == 0 || bad_channel) {
          touched.insert(ref);
          dirty_channels_.insert(it->first);
          it = channels_.erase(it);
          ++dropped.channels;
        } else {
          ++it;
        }
      }
      for (auto it = timers_.begin(); it != timers_.end();) {
        const StoreBoardRef ref{it->first.line, it->first.address};
        const bool bad_channel = it->first.channel < 1 || it->first.channel > 16;
        if (keep.count(ref) == 0 || bad_channel) {
          touched.insert(ref);
          dirty_timers_.insert(it->first);
          it = timers_.erase(it);
          ++dropped.timers;
        } else {
          ++it;
        }
      }
      if (!dropped.empty()) QueuedLocked();
    }
    if (!dropped.empty()) wake_.notify_one();
    dropped.boards.assign(touched.begin(), touched.end());
    return dropped;
  }

  template <typename F>
  void ChangeChannel(const ChannelKey& key, F&& change) {
    if (off_) return;
    {
      std::lock_guard lock(mutex_);
      auto& rec = channels_[key];
      rec.key = key;
      change(rec);
      dirty_channels_.insert(key);
      QueuedLocked();
    }
    wake_.notify_one();
  }

  void SetTimer(const TimerRecord& timer) {
    if (off_) return;
    {
      std::lock_guard lock(mutex_);
      timers_[timer.key] = timer;
      dirty_timers_.insert(timer.key);
      QueuedLocked();
    }
    wake_.notify_one();
  }

  void ClearTimer(const ChannelKey& key) {
    if (off_) return;
    {
      std::lock_guard lock(mutex_);
      if (timers_.erase(key) == 0 && dirty_timers_.count(key) == 0) return;
      dirty_timers_.insert(key);
      QueuedLocked();
    }
    wake_.notify_one();
  }

  void AddEvent(const StoreEvent& event) {
    if (off_) return;
    bool say = false;
    std::uint64_t dropped = 0;
    {
      std::lock_guard lock(mutex_);
      if (events_.size() >= opt_.max_queued_events) {
        dropped = ++stats_.events_dropped;
        say = !drop_said_;
        drop_said_ = true;
      } else {
        events_.push_back(event);
        QueuedLocked();
      }
    }
    if (say) {
      Log(LogLevel::Warning, "state store: history events are being dropped: more than " +
                                 std::to_string(opt_.max_queued_events) + " waiting to be written (" +
                                 std::to_string(dropped) + " so far)");
    }
    if (dropped == 0) wake_.notify_one();
  }

  bool Flush() {
    if (off_) return false;
    std::unique_lock lock(mutex_);
    const std::uint64_t target = queued_seq_;
    if (health_.state != StoreHealth::State::Ok) return false;
    if (committed_seq_ >= target) return true;
    ++flush_waiters_;
    wake_.notify_one();
    done_.wait(lock, [&] { return committed_seq_ >= target || health_.state != StoreHealth::State::Ok || stopped_; });
    --flush_waiters_;
    return committed_seq_ >= target;
  }

  StoreHealth Health() const {
    std::lock_guard lock(mutex_);
    return health_;
  }

  void OnHealthChange(std::function<void(const StoreHealth&)> callback) {
    std::lock_guard lock(mutex_);
    health_callback_ = std::move(callback);
  }

  StoreStats Stats() const {
    std::lock_guard lock(mutex_);
    return stats_;
  }

  bool History(const HistoryQuery& query, HistoryPage* page, std::string* error) const;

 private:
  enum class OpenStatus { Ok, ReadOnly, Fault, Refused };

  void Log(LogLevel level, const std::string& text) const {
    if (opt_.log != nullptr) opt_.log->Log(level, text);
  }

  void QueuedLocked() { ++queued_seq_; }

  // ---- the file (the writer's connection; the caller's thread only before the writer starts)

  OpenStatus OpenFile(std::string* why) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      bool corrupt = false;
      const OpenStatus status = TryOpen(why, &corrupt);
      if (!corrupt) return status;
      CloseFile();
      std::string moved;
      if (!MoveAside(&moved, why)) return OpenStatus::Fault;
      Log(LogLevel::Error, "state store: " + opt_.path + " is damaged (" + *why + "); moved aside to " + moved +
                               ", starting a new one");
    }
    *why = "the new file is damaged too";
    return OpenStatus::Fault;
  }

  OpenStatus TryOpen(std::string* why, bool* corrupt) {
    const std::string& path = opt_.path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode)) {
        *why = path + " is a symbolic link; the state file must be a regular file of relayd's own";
        return OpenStatus::Refused;
      }
      if (!S_ISREG(st.st_mode)) {
        *why = path + " is not a regular file";
        return OpenStatus::Refused;
      }
    } else if (errno == ENOENT) {
      if (!MakeFolders(Parent(path), why)) return OpenStatus::Fault;
      const int fd = ::open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0 && errno != EEXIST) {
        *why = Errno("cannot make " + path, errno);
        return OpenStatus::Fault;
      }
      if (fd >= 0) ::close(fd);
    } else {
      *why = Errno("cannot look at " + path, errno);
      return OpenStatus::Fault;
    }
    // Only relayd reads its state: a file of ours loses its group and other bits. The owner's
    // bits stay as they are, so a file made read-only stays read-only.
    {
      const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) {
        *why = Errno("cannot open " + path, errno);
        return errno == ELOOP ? OpenStatus::Refused : OpenStatus::Fault;
      }
      struct stat fst {};
      mode_t mode = 0600;
      if (::fstat(fd, &fst) == 0) {
        mode = fst.st_mode & 0700;
        if ((fst.st_mode & 077) != 0) ::fchmod(fd, mode);
      }
      ::close(fd);
      // SQLite gives the -wal and -shm files the main file's mode when it makes them; ones left
      // by a time the file was read-only would keep a writable file read-only for good.
      for (const char* suffix : {"-wal", "-shm"}) {
        const std::string side = path + suffix;
        struct stat sst {};
        if (::lstat(side.c_str(), &sst) != 0) continue;
        if (!S_ISREG(sst.st_mode)) {
          *why = side + " is not a regular file";
          return OpenStatus::Refused;
        }
        if ((sst.st_mode & 0777) != mode) ::chmod(side.c_str(), mode);
      }
    }

    int rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      *why = SqlWhy(db_, rc, "cannot open " + path);
      *corrupt = IsCorrupt(rc);
      CloseFile();
      return OpenStatus::Fault;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    std::int64_t version = 0;
    rc = QueryInt(db_, "PRAGMA user_version", &version);
    if (rc != SQLITE_OK) {
      *why = SqlWhy(db_, rc, "cannot read " + path);
      *corrupt = IsCorrupt(rc);
      CloseFile();
      return OpenStatus::Fault;
    }
    if (version > kStoreSchemaVersion) {
      *why = path + " has schema version " + std::to_string(version) + ", newer than this relayd's " +
             std::to_string(kStoreSchemaVersion) + "; left as it is";
      CloseFile();
      return OpenStatus::Refused;
    }
    if (version == 0) {
      // Version 0 is a new, empty file; tables in it are someone else's.
      std::int64_t objects = 0;
      rc = QueryInt(db_, "SELECT count(*) FROM sqlite_master", &objects);
      if (rc != SQLITE_OK) return FailOpen(rc, "cannot read " + path, why, corrupt);
      if (objects > 0) {
        *why = path + " is a database relayd did not make (not relayd's); left as it is";
        CloseFile();
        return OpenStatus::Refused;
      }
    }
    if (version > 0) {
      std::string check;
      rc = QueryText(db_, "PRAGMA quick_check", &check);
      if (rc != SQLITE_OK || check != "ok") {
        *why = rc != SQLITE_OK ? SqlWhy(db_, rc, "check failed") : "check failed: " + check;
        // A check that could not run for want of memory or a lock says nothing about the file.
        *corrupt = rc == SQLITE_OK || IsCorrupt(rc);
        CloseFile();
        return OpenStatus::Fault;
      }
    }
    const bool read_only = sqlite3_db_readonly(db_, "main") == 1;
    if (read_only) {
      *why = path + " is read-only";
      if (version < kStoreSchemaVersion) {
        CloseFile();
        return OpenStatus::Fault;
      }
      return OpenStatus::ReadOnly;
    }
    if (version == 0) {
      // Must come before the first table: lets pruning give pages back to the file system.
      rc = sqlite3_exec(db_, "PRAGMA auto_vacuum = INCREMENTAL", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return FailOpen(rc, "cannot set up " + path, why, corrupt);
    }
    std::string mode;
    rc = QueryText(db_, "PRAGMA journal_mode = WAL", &mode);
    if (rc != SQLITE_OK) return FailOpen(rc, "cannot switch " + path + " to WAL", why, corrupt);
    if (mode != "wal") {
      *why = path + ": journal mode " + mode + " instead of wal";
      CloseFile();
      return OpenStatus::Fault;
    }
    rc = sqlite3_exec(db_, "PRAGMA synchronous = NORMAL; PRAGMA journal_size_limit = 4194304", nullptr, nullptr,
                      nullptr);
    if (rc != SQLITE_OK) return FailOpen(rc, "cannot set up " + path, why, corrupt);
    const std::vector<std::string> migrations = Migrations();
    for (auto v = version; v < kStoreSchemaVersion; ++v) {
      rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) rc = sqlite3_exec(db_, migrations.at(static_cast<std::size_t>(v)).c_str(), nullptr, nullptr, nullptr);
      if (rc == SQLITE_OK) {
        const std::string set = "PRAGMA user_version = " + std::to_string(v + 1);
        rc = sqlite3_exec(db_, set.c_str(), nullptr, nullptr, nullptr);
      }
      if (rc == SQLITE_OK) rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
        return FailOpen(rc, "cannot bring " + path + " to schema version " + std::to_string(v + 1), why, corrupt);
      }
    }
    generation_.fetch_add(1);
    return OpenStatus::Ok;
  }

  OpenStatus FailOpen(int rc, const std::string& what, std::string* why, bool* corrupt) {
    *why = SqlWhy(db_, rc, what);
    *corrupt = IsCorrupt(rc);
    CloseFile();
    return OpenStatus::Fault;
  }

  void CloseFile() {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = nullptr;
  }

  bool MoveAside(std::string* moved, std::string* why) {
    const std::string base = opt_.path + ".corrupt-" + IsoTimeCompact(opt_.now());
    std::string target = base;
    struct stat st {};
    for (int n = 2; ::lstat(target.c_str(), &st) == 0; ++n) target = base + "-" + std::to_string(n);
    if (::rename(opt_.path.c_str(), target.c_str()) != 0) {
      *why = Errno("damaged, and cannot be moved aside", errno);
      return false;
    }
    for (const char* suffix : {"-wal", "-shm"}) {
      const std::string side = opt_.path + suffix;
      if (::lstat(side.c_str(), &st) == 0) ::rename(side.c_str(), (target + suffix).c_str());
    }
    *moved = target;
    return true;
  }

  std::map<ChannelKey, ChannelRecord> ReadChannels() {
    std::map<ChannelKey, ChannelRecord> channels;
    {
      Stmt s(db_,
             "SELECT line, address, channel, commanded, confirmed, changed_ms, changed_front, changed_who "
             "FROM channels");
      while (s.ok() && sqlite3_step(s.get()) == SQLITE_ROW) {
        ChannelRecord r;
        r.key = {ColText(s.get(), 0), sqlite3_column_int(s.get(), 1), sqlite3_column_int(s.get(), 2)};
        r.commanded = ColOptBool(s.get(), 3);
        r.confirmed = ColOptBool(s.get(), 4);
        r.changed_ms = sqlite3_column_int64(s.get(), 5);
        r.changed_by = {ColText(s.get(), 6), ColText(s.get(), 7)};
        channels[r.key] = r;
      }
    }
    return channels;
  }

  void LoadFromFile() {
    std::map<ChannelKey, ChannelRecord> channels = ReadChannels();
    std::map<ChannelKey, TimerRecord> timers;
    {
      Stmt s(db_, "SELECT line, address, channel, target, due_ms, front, who, command, owed FROM timers");
      while (s.ok() && sqlite3_step(s.get()) == SQLITE_ROW) {
        TimerRecord t;
        t.key = {ColText(s.get(), 0), sqlite3_column_int(s.get(), 1), sqlite3_column_int(s.get(), 2)};
        t.on = sqlite3_column_int(s.get(), 3) != 0;
        t.due_ms = sqlite3_column_int64(s.get(), 4);
        t.source = {ColText(s.get(), 5), ColText(s.get(), 6)};
        t.command = ColText(s.get(), 7);
        t.owed = sqlite3_column_int(s.get(), 8) != 0;
        timers[t.key] = t;
      }
    }
    std::lock_guard lock(mutex_);
    channels_ = std::move(channels);
    timers_ = std::move(timers);
  }

  // ---- the writer thread

  struct Batch {
    std::uint64_t seq = 0;
    bool rewrite_all = false;
    std::vector<std::pair<ChannelKey, std::optional<ChannelRecord>>> channels;
    std::vector<std::pair<ChannelKey, std::optional<TimerRecord>>> timers;
    std::deque<StoreEvent> events;
  };

  Batch TakeBatchLocked() {
    Batch b;
    b.seq = queued_seq_;
    b.rewrite_all = rewrite_all_;
    if (rewrite_all_) {
      for (const auto& [key, rec] : channels_) b.channels.emplace_back(key, rec);
      for (const auto& [key, t] : timers_) b.timers.emplace_back(key, t);
    } else {
      for (const auto& key : dirty_channels_) {
        const auto it = channels_.find(key);
        b.channels.emplace_back(key, it == channels_.end() ? std::nullopt : std::optional<ChannelRecord>(it->second));
      }
      for (const auto& key : dirty_timers_) {
        const auto it = timers_.find(key);
        b.timers.emplace_back(key, it == timers_.end() ? std::nullopt : std::optional<TimerRecord>(it->second));
      }
    }
    rewrite_all_ = false;
    dirty_channels_.clear();
    dirty_timers_.clear();
    b.events.swap(events_);
    return b;
  }

  // A batch that could not be written: the state is rewritten whole later; the events wait,
  // ahead of newer ones, within the cap.
  void GiveBackLocked(Batch& b) {
    rewrite_all_ = true;
    while (!events_.empty()) {
      b.events.push_back(std::move(events_.front()));
      events_.pop_front();
    }
    events_.swap(b.events);
    while (events_.size() > opt_.max_queued_events) {
      events_.pop_back();
      ++stats_.events_dropped;
    }
  }

  int WriteBatch(const Batch& b, std::string* why) {
    int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      *why = SqlWhy(db_, rc, "cannot write " + opt_.path);
      return rc;
    }
    auto fail = [&](int code) {
      *why = SqlWhy(db_, code, "cannot write " + opt_.path);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return code;
    };
    if (b.rewrite_all) {
      rc = sqlite3_exec(db_, "DELETE FROM channels; DELETE FROM timers", nullptr, nullptr, nullptr);
      if (rc != SQLITE_OK) return fail(rc);
    }
    {
      Stmt put(db_,
               "INSERT OR REPLACE INTO channels(line, address, channel, commanded, confirmed, changed_ms, "
               "changed_front, changed_who) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
      Stmt del(db_, "DELETE FROM channels WHERE line = ?1 AND address = ?2 AND channel = ?3");
      if (!put.ok()) return fail(put.rc());
      if (!del.ok()) return fail(del.rc());
      for (const auto& [key, rec] : b.channels) {
        sqlite3_stmt* s = rec ? put.get() : del.get();
        sqlite3_reset(s);
        BindText(s, 1, key.line);
        sqlite3_bind_int(s, 2, key.address);
        sqlite3_bind_int(s, 3, key.channel);
        if (rec) {
          BindOptBool(s, 4, rec->commanded);
          BindOptBool(s, 5, rec->confirmed);
          sqlite3_bind_int64(s, 6, rec->changed_ms);
          BindText(s, 7, rec->changed_by.front);
          BindText(s, 8, rec->changed_by.who);
        }
        rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) return fail(rc);
      }
    }
    {
      Stmt put(db_,
               "INSERT OR REPLACE INTO timers(line, address, channel, target, due_ms, front, who, command, owed) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
      Stmt del(db_, "DELETE FROM timers WHERE line = ?1 AND address = ?2 AND channel = ?3");
      if (!put.ok()) return fail(put.rc());
      if (!del.ok()) return fail(del.rc());
      for (const auto& [key, t] : b.timers) {
        sqlite3_stmt* s = t ? put.get() : del.get();
        sqlite3_reset(s);
        BindText(s, 1, key.line);
        sqlite3_bind_int(s, 2, key.address);
        sqlite3_bind_int(s, 3, key.channel);
        if (t) {
          sqlite3_bind_int(s, 4, t->on ? 1 : 0);
          sqlite3_bind_int64(s, 5, t->due_ms);
          BindText(s, 6, t->source.front);
          BindText(s, 7, t->source.who);
          BindText(s, 8, t->command);
          sqlite3_bind_int(s, 9, t->owed ? 1 : 0);
        }
        rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) return fail(rc);
      }
    }
    if (!b.events.empty()) {
      Stmt ins(db_,
               "INSERT INTO events(time_ms, line, address, channels, kind, front, who, detail, command_id, result) "
               "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
      if (!ins.ok()) return fail(ins.rc());
      sqlite3_stmt* s = ins.get();
      for (const auto& e : b.events) {
        sqlite3_reset(s);
        sqlite3_bind_int64(s, 1, e.time_ms);
        BindText(s, 2, e.line);
        sqlite3_bind_int(s, 3, e.address);
        sqlite3_bind_int(s, 4, e.channels);
        BindText(s, 5, e.kind);
        BindText(s, 6, e.source.front);
        BindText(s, 7, e.source.who);
        BindText(s, 8, e.detail);
        BindOptText(s, 9, e.command_id);
        BindOptText(s, 10, e.result);
        rc = sqlite3_step(s);
        if (rc != SQLITE_DONE) return fail(rc);
      }
    }
    rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(rc);
    return SQLITE_OK;
  }

  // Called with mutex_ held; the callback runs without it.
  void SetDegraded(const std::string& why) {
    health_ = {StoreHealth::State::Degraded, why};
    const auto ms = opt_.retry_interval.count();
    const std::string every = ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
    Log(LogLevel::Error, "state store degraded: " + why + "; relayd goes on from memory and tries again every " + every);
  }

  void ReportHealth(std::unique_lock<std::mutex>& lock) {
    const auto callback = health_callback_;
    const StoreHealth health = health_;
    lock.unlock();
    if (callback) callback(health);
    lock.lock();
  }

  void WriterLoop() {
    std::unique_lock lock(mutex_);
    auto last_commit = SteadyClock::time_point{};
    for (;;) {
      if (health_.state == StoreHealth::State::Degraded) {
        // Stopping tries once more at once: the disk may have been cleaned up since.
        if (!stop_) wake_.wait_until(lock, next_retry_, [&] { return stop_; });
        if (!stop_ && SteadyClock::now() < next_retry_) continue;
        if (stop_ && final_try_done_) break;
        final_try_done_ = stop_;
        lock.unlock();
        std::string why;
        CloseFile();
        const OpenStatus status = OpenFile(&why);
        if (status == OpenStatus::ReadOnly) CloseFile();
        std::map<ChannelKey, ChannelRecord> on_file;
        if (status == OpenStatus::Ok && !loaded_) on_file = ReadChannels();
        lock.lock();
        next_retry_ = SteadyClock::now() + opt_.retry_interval;
        bool ok = status == OpenStatus::Ok;
        if (ok && !loaded_) {
          // The file could not be read at start: what it holds for channels nobody has switched
          // since is still the truth. Timers relayd never knew of are not: they were not carried
          // out, and carrying them out at some later start would surprise everyone.
          for (auto& [key, rec] : on_file) {
            const bool kept = !keep_ || keep_->count(StoreBoardRef{key.line, key.address}) > 0;
            if (kept && channels_.count(key) == 0 && dirty_channels_.count(key) == 0) channels_.emplace(key, rec);
          }
          loaded_ = true;
        }
        if (ok) {
          rewrite_all_ = true;
          ok = Commit(lock, &why);
          if (!ok) CloseFile();
        }
        if (!ok) {
          Log(LogLevel::Debug, "state store: still cannot write: " + why);
          continue;
        }
        health_ = {StoreHealth::State::Ok, ""};
        ++stats_.recoveries;
        drop_said_ = false;
        Log(LogLevel::Info, "state store: " + opt_.path + " is written again");
        done_.notify_all();
        ReportHealth(lock);
        continue;
      }
      const bool pending = queued_seq_ > committed_seq_;
      if (pending) {
        // At most one batch per interval, unless someone waits for it or relayd stops.
        const auto due = last_commit + opt_.batch_interval;
        if (flush_waiters_ == 0 && !stop_ && SteadyClock::now() < due) {
          // A busy line always has something queued: retention takes its turn between
          // batches, or it would never come.
          if (SteadyClock::now() >= next_prune_) {
            PruneTurn(lock);
            continue;
          }
          wake_.wait_until(lock, std::min(due, next_prune_), [&] { return flush_waiters_ > 0 || stop_; });
          continue;
        }
        std::string why;
        last_commit = SteadyClock::now();
        if (!Commit(lock, &why)) {
          SetDegraded(why);
          next_retry_ = SteadyClock::now() + opt_.retry_interval;
          CloseFile();
          done_.notify_all();
          ReportHealth(lock);
        }
        continue;
      }
      if (stop_) break;
      if (SteadyClock::now() >= next_prune_) {
        PruneTurn(lock);
        continue;
      }
      wake_.wait_until(lock, next_prune_, [&] { return queued_seq_ > committed_seq_ || stop_; });
    }
    stopped_ = true;
    done_.notify_all();
  }

  // Takes what is queued and writes it; false (the batch given back) when the file fails.
  bool Commit(std::unique_lock<std::mutex>& lock, std::string* why) {
    Batch batch = TakeBatchLocked();
    lock.unlock();
    const int rc = WriteBatch(batch, why);
    lock.lock();
    if (rc != SQLITE_OK) {
      GiveBackLocked(batch);
      return false;
    }
    committed_seq_ = std::max(committed_seq_, batch.seq);
    // New rows may have made the history too big, or brought old ones: look soon, not only
    // after an idle minute.
    if (!batch.events.empty()) next_prune_ = std::min(next_prune_, SteadyClock::now() + opt_.prune_interval);
    ++stats_.batches;
    stats_.events_written += batch.events.size();
    if (events_.empty()) drop_said_ = false;
    done_.notify_all();
    return true;
  }

  // One step of retention outside the lock, and when the next is due.
  void PruneTurn(std::unique_lock<std::mutex>& lock) {
    lock.unlock();
    const bool more = PruneStep();
    lock.lock();
    next_prune_ = SteadyClock::now() + (more ? opt_.prune_interval : std::chrono::milliseconds(kIdlePruneCheck));
  }

  // One small step of retention; true when there is more to do.
  bool PruneStep() {
    if (db_ == nullptr) return false;
    const std::int64_t step = opt_.prune_step_rows;
    std::int64_t deleted = 0;
    if (opt_.keep_days > 0) {
      const StoreTimeMs cutoff = opt_.now() - static_cast<StoreTimeMs>(opt_.keep_days) * 24 * 3600 * 1000;
      Stmt s(db_,
             "DELETE FROM events WHERE id IN (SELECT id FROM events WHERE time_ms < ?1 ORDER BY time_ms LIMIT ?2)");
      if (s.ok()) {
        sqlite3_bind_int64(s.get(), 1, cutoff);
        sqlite3_bind_int64(s.get(), 2, step);
        if (sqlite3_step(s.get()) == SQLITE_DONE) deleted += sqlite3_changes(db_);
      }
    }
    if (deleted < step && opt_.max_bytes > 0 && UsedBytes() > opt_.max_bytes) {
      Stmt s(db_,
             "DELETE FROM events WHERE id IN (SELECT id FROM events ORDER BY time_ms, id LIMIT ?1)");
      if (s.ok()) {
        sqlite3_bind_int64(s.get(), 1, step - deleted);
        if (sqlite3_step(s.get()) == SQLITE_DONE) deleted += sqlite3_changes(db_);
      }
    }
    std::int64_t free_pages = 0;
    QueryInt(db_, "PRAGMA freelist_count", &free_pages);
    if (free_pages > 0) sqlite3_exec(db_, "PRAGMA incremental_vacuum(256)", nullptr, nullptr, nullptr);
    if (deleted > 0) {
      std::lock_guard lock(mutex_);
      ++stats_.prune_steps;
      stats_.rows_pruned += static_cast<std::uint64_t>(deleted);
    }
    return deleted > 0 || free_pages > 256;
  }

  std::int64_t UsedBytes() {
    std::int64_t pages = 0, free_pages = 0, page_size = 0;
    QueryInt(db_, "PRAGMA page_count", &pages);
    QueryInt(db_, "PRAGMA freelist_count", &free_pages);
    QueryInt(db_, "PRAGMA page_size", &page_size);
    return (pages - free_pages) * page_size;
  }

  StoreOptions opt_;
  bool off_ = false;

  mutable std::mutex mutex_;
  std::condition_variable wake_;  // the writer
  std::condition_variable done_;  // Flush()
  std::map<ChannelKey, ChannelRecord> channels_;
  std::map<ChannelKey, TimerRecord> timers_;
  std::set<ChannelKey> dirty_channels_;
  std::set<ChannelKey> dirty_timers_;
  bool rewrite_all_ = false;
  std::deque<StoreEvent> events_;
  std::uint64_t queued_seq_ = 0;
  std::uint64_t committed_seq_ = 0;
  int flush_waiters_ = 0;
  bool stop_ = false;
  bool stopped_ = false;
  bool final_try_done_ = false;
  bool loaded_ = false;  // the file's state has been read (at start, or once it could be)
  std::optional<std::set<StoreBoardRef>> keep_;  // the boards of the last KeepOnly()
  bool drop_said_ = false;
  StoreHealth health_;
  std::function<void(const StoreHealth&)> health_callback_;
  StoreStats stats_;
  SteadyClock::time_point next_retry_{};
  SteadyClock::time_point next_prune_{};

  sqlite3* db_ = nullptr;  // the writer's
  std::atomic<int> generation_{0};  // counts (re)openings, so that the reader follows a new file
  std::thread writer_;

  mutable std::mutex read_mutex_;
  mutable sqlite3* reader_ = nullptr;
  mutable int reader_generation_ = -1;
};

bool Store::Impl::History(const HistoryQuery& query, HistoryPage* page, std::string* error) const {
  *page = {};
  if (off_) return true;
  StoreTimeMs before_time = 0;
  std::int64_t before_id = 0;
  if (query.before && !ParseHistoryCursor(*query.before, &before_time, &before_id)) {
    *error = "not a cursor: " + *query.before;
    return false;
  }
  if (query.channel && (*query.channel < 1 || *query.channel > 16)) {
    *error = "channel must be 1 to 16";
    return false;
  }
  const int limit = std::clamp(query.limit, 1, kHistoryMaxLimit);

  std::lock_guard lock(read_mutex_);
  const int generation = generation_.load();
  if (reader_ != nullptr && reader_generation_ != generation) {
    sqlite3_close_v2(reader_);
    reader_ = nullptr;
  }
  if (reader_ == nullptr) {
    const int rc = sqlite3_open_v2(opt_.path.c_str(), &reader_,
                                   SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      *error = SqlWhy(reader_, rc, "cannot read " + opt_.path);
      sqlite3_close_v2(reader_);
      reader_ = nullptr;
      return false;
    }
    sqlite3_busy_timeout(reader_, 5000);
    reader_generation_ = generation;
  }

  // Every filter but the source; bound by number, so the text can appear twice.
  std::string where;
  if (query.line) where += " AND line = ?1";
  if (query.address) where += " AND address = ?2";
  if (query.channel) where += " AND " + ChannelCondition(*query.channel);
  if (query.since) where += " AND time_ms >= ?4";
  if (query.until) where += " AND time_ms < ?5";
  if (query.kind) where += " AND kind = ?7";
  // The plain bound lets an index skip to the cursor; the pair decides within one millisecond.
  if (query.before) where += " AND time_ms <= ?8 AND (time_ms, id) < (?8, ?9)";
  const std::string columns = "id, time_ms, line, address, channels, kind, front, who, detail, command_id, result";
  const std::string order = " ORDER BY time_ms DESC, id DESC LIMIT ?10";
  std::string sql;
  if (query.source) {
    // The front or the name: each side walks its own index newest first and stops at the
    // limit; the union of the two pages gives the page.
    sql = "SELECT * FROM (SELECT " + columns + " FROM events WHERE front = ?6" + where + order +
          ") UNION SELECT * FROM (SELECT " + columns + " FROM events WHERE who = ?6" + where + order + ")" + order;
  } else {
    sql = "SELECT " + columns + " FROM events WHERE 1" + where + order;
  }

  Stmt s(reader_, sql.c_str());
  if (!s.ok()) {
    *error = SqlWhy(reader_, s.rc(), "cannot read " + opt_.path);
    return false;
  }
  sqlite3_stmt* st = s.get();
  if (query.line) BindText(st, 1, *query.line);
  if (query.address) sqlite3_bind_int(st, 2, *query.address);
  if (query.since) sqlite3_bind_int64(st, 4, *query.since);
  if (query.until) sqlite3_bind_int64(st, 5, *query.until);
  if (query.source) BindText(st, 6, *query.source);
  if (query.kind) BindText(st, 7, *query.kind);
  if (query.before) {
    sqlite3_bind_int64(st, 8, before_time);
    sqlite3_bind_int64(st, 9, before_id);
  }
  sqlite3_bind_int(st, 10, limit + 1);
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    if (static_cast<int>(page->rows.size()) == limit) {
      page->next = HistoryCursor(page->rows.back());
      break;
    }
    StoreEvent e;
    e.id = sqlite3_column_int64(st, 0);
    e.time_ms = sqlite3_column_int64(st, 1);
    e.line = ColText(st, 2);
    e.address = sqlite3_column_int(st, 3);
    e.channels = static_cast<std::uint16_t>(sqlite3_column_int(st, 4));
    e.kind = ColText(st, 5);
    e.source = {ColText(st, 6), ColText(st, 7)};
    e.detail = ColText(st, 8);
    e.command_id = ColOptText(st, 9);
    e.result = ColOptText(st, 10);
    page->rows.push_back(std::move(e));
  }
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    *error = SqlWhy(reader_, rc, "cannot read " + opt_.path);
    page->rows.clear();
    page->next.reset();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------

std::unique_ptr<Store> Store::Open(StoreOptions options, std::string* error) {
  const bool off = options.path == "off";
  if (!off && options.path.empty()) {
    *error = "no path for the state file";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>(std::move(options));
  if (!impl->Start(off, error)) return nullptr;
  return std::unique_ptr<Store>(new Store(std::move(impl)));
}

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Store::~Store() = default;

StoreSnapshot Store::Load() const { return impl_->Load(); }
StoreDropped Store::KeepOnly(const std::vector<StoreBoardRef>& boards) { return impl_->KeepOnly(boards); }

void Store::RecordCommanded(const ChannelKey& key, bool on) {
  impl_->ChangeChannel(key, [&](ChannelRecord& r) { r.commanded = on; });
}
void Store::RecordConfirmed(const ChannelKey& key, bool on) {
  impl_->ChangeChannel(key, [&](ChannelRecord& r) { r.confirmed = on; });
}
void Store::RecordChange(const ChannelKey& key, bool on, StoreTimeMs time_ms, const StoreSource& source) {
  impl_->ChangeChannel(key, [&](ChannelRecord& r) {
    r.confirmed = on;
    r.changed_ms = time_ms;
    r.changed_by = source;
  });
}
void Store::SetTimer(const TimerRecord& timer) { impl_->SetTimer(timer); }
void Store::ClearTimer(const ChannelKey& key) { impl_->ClearTimer(key); }
void Store::AddEvent(const StoreEvent& event) { impl_->AddEvent(event); }
bool Store::Flush() { return impl_->Flush(); }
bool Store::History(const HistoryQuery& query, HistoryPage* page, std::string* error) const {
  return impl_->History(query, page, error);
}
StoreHealth Store::Health() const { return impl_->Health(); }
void Store::OnHealthChange(std::function<void(const StoreHealth&)> callback) {
  impl_->OnHealthChange(std::move(callback));
}
StoreStats Store::Stats() const { return impl_->Stats(); }

}  // namespace relayd
