/*
 * Wraps the SQLite C API in owning C++ types. Connection::prepare lends out a cached statement by
 * marking its entry in_use, and the Statement destructor resets it and clears the mark. Bind
 * failures are remembered and reported by step(), so binds can be chained. A Statement must be
 * destroyed before its Connection, because it writes to an entry that the connection's cache owns.
 */
#include "db/sqlite.h"

#include <fmt/format.h>

#include <cctype>

namespace veko::db {

Error sqlite_error(sqlite3* db, int rc) {
  // The low byte is the primary code: a unique violation, 2067, becomes 19, SQLITE_CONSTRAINT.
  const int primary = rc & 0xff;
  // The handle keeps only its latest error, so read it before making another call on it.
  std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  std::string code(kSqlite);
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) code = kBusy;
  if (primary == SQLITE_CONSTRAINT) code = kConstraint;
  return Error{std::move(msg), std::move(code)};
}

// ---- statement cache ----

struct Statement::Entry {
  std::string sql;
  sqlite3_stmt* stmt = nullptr;
  // While true, a Statement points at this entry, so it must not be erased.
  bool in_use = false;
};

// List nodes never move in memory, so the Entry pointers held by Statements and the iterators in
// index_ survive reordering.
class StatementCache {
 public:
  explicit StatementCache(std::size_t capacity) : capacity_(capacity) {}
  StatementCache(const StatementCache&) = delete;
  StatementCache& operator=(const StatementCache&) = delete;
  ~StatementCache() { clear(); }

  // Returns the idle cached entry for sql, moved to the front, or null.
  Statement::Entry* find_idle(std::string_view sql) {
    auto it = index_.find(std::string(sql));
    // Sharing a borrowed statement would mix two users' bindings and row positions.
    if (it == index_.end() || it->second->in_use) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    return &*it->second;
  }

  bool contains(std::string_view sql) const { return index_.contains(std::string(sql)); }

  // The new entry is born borrowed, so the eviction it triggers never takes it.
  Statement::Entry* insert(std::string sql, sqlite3_stmt* stmt) {
    lru_.push_front(Statement::Entry{sql, stmt, true});
    index_.emplace(std::move(sql), lru_.begin());
    // With capacity 64, the 65th entry removes the least recently used idle one.
    evict();
    return &lru_.front();
  }

  void set_capacity(std::size_t n) {
    capacity_ = n;
    evict();
  }

  // Finalizes idle entries; entries still borrowed are kept until returned.
  void clear() {
    for (auto it = lru_.begin(); it != lru_.end();) {
      if (it->in_use) {
        ++it;
        continue;
      }
      sqlite3_finalize(it->stmt);
      // Erase from the index first, since the key is read from the list node.
      index_.erase(it->sql);
      it = lru_.erase(it);
    }
  }

 private:
  void evict() {
    auto it = lru_.end();
    // Walks from the oldest entry. With capacity 2 and A, B, C from newest to oldest, a borrowed C
    // is skipped and an idle B goes. If all are borrowed, the cache stays over capacity.
    while (lru_.size() > capacity_ && it != lru_.begin()) {
      --it;
      if (it->in_use) continue;
      sqlite3_finalize(it->stmt);
      index_.erase(it->sql);
      it = lru_.erase(it);
    }
  }

  std::size_t capacity_;
  std::list<Statement::Entry> lru_;
  std::unordered_map<std::string, std::list<Statement::Entry>::iterator> index_;
};

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, Entry* cached) : stmt_(stmt), cached_(cached) {}

Statement::Statement(Statement&& other) noexcept
    : stmt_(other.stmt_),
      cached_(other.cached_),
      bind_rc_(other.bind_rc_),
      bind_index_(other.bind_index_),
      bound_(std::move(other.bound_)) {
  // A null stmt_ makes the moved-from destructor do nothing, so the entry is returned once.
  other.stmt_ = nullptr;
  other.cached_ = nullptr;
}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_ != nullptr) {
    // Reset comes first: it ends the execution and its locks, and SQLite refuses new binds on a
    // statement still running.
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
    cached_->in_use = false;
  } else {
    sqlite3_finalize(stmt_);
  }
}

Statement& Statement::bound(int index, int rc) {
  if (rc != SQLITE_OK) {
    // Keeps the first failure, so later binds cannot hide it.
    if (bind_rc_ == SQLITE_OK) bind_rc_ = rc, bind_index_ = index;
    return *this;
  }
  // Parameters count from 1, so three parameters need four slots and slot 0 stays unused.
  if (bound_.empty()) bound_.resize(static_cast<std::size_t>(sqlite3_bind_parameter_count(stmt_)) + 1);
  bound_[static_cast<std::size_t>(index)] = true;
  return *this;
}

Statement& Statement::bind(int index, std::nullptr_t) { return bound(index, sqlite3_bind_null(stmt_, index)); }
Statement& Statement::bind(int index, std::int64_t v) { return bound(index, sqlite3_bind_int64(stmt_, index, v)); }
Statement& Statement::bind(int index, double v) { return bound(index, sqlite3_bind_double(stmt_, index, v)); }
Statement& Statement::bind(int index, std::string_view v) {
  // SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go away after the
  // call.
  return bound(index, sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
Statement& Statement::bind_unowned(int index, std::string_view v) {
  return bound(index, sqlite3_bind_text64(stmt_, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8));
}
Statement& Statement::bind(int index, Blob v) {
  return bound(index, sqlite3_bind_blob64(stmt_, index, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT));
}

Result<bool> Statement::step() {
  if (bind_rc_ != SQLITE_OK)
    return fail(fmt::format("SQL 參數 {} 綁定失敗：{}", bind_index_, sqlite3_errstr(bind_rc_)), std::string(kSqlite));
  // Checks only before execution starts, not on each row. With ?1 and ?2 but only ?1 bound, slot 2
  // is false and the step fails.
  if (sqlite3_stmt_busy(stmt_) == 0) {
    const int n = sqlite3_bind_parameter_count(stmt_);
    for (int i = 1; i <= n; ++i) {
      if (static_cast<std::size_t>(i) >= bound_.size() || !bound_[static_cast<std::size_t>(i)])
        return fail(fmt::format("SQL 參數 {} 沒有綁定值", i), std::string(kSqlite));
    }
  }
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqlite_error(sqlite3_db_handle(stmt_), rc);
  // Resets after the error has been copied, so the failed statement does not stay active.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
bool Statement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
// SQL NULL reads as 0 here; use opt_int64 to tell them apart.
std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::real(int col) const { return sqlite3_column_double(stmt_, col); }

std::string Statement::text(int col) const {
  // Fetch the text before its byte count, because this call may convert the value to UTF-8 and
  // change its length.
  const auto* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::vector<std::uint8_t> Statement::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
  const int n = sqlite3_column_bytes(stmt_, col);
  // SQLite returns a null pointer for a zero-length blob, so NULL and empty both give an empty
  // vector.
  if (p == nullptr || n <= 0) return {};
  return std::vector<std::uint8_t>(p, p + n);
}

std::optional<std::string> Statement::opt_text(int col) const {
  if (is_null(col)) return std::nullopt;
  return text(col);
}

std::optional<std::int64_t> Statement::opt_int64(int col) const {
  if (is_null(col)) return std::nullopt;
  return int64(col);
}

// ---- Connection ----

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_unique<StatementCache>(kDefaultStatementCache)) {}

Connection::Connection(Connection&&) noexcept = default;

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    // Statements are finalized before their handle closes; a memberwise move would replace db_
    // first.
    cache_.reset();
    db_.reset();
    db_ = std::move(other.db_);
    cache_ = std::move(other.cache_);
  }
  return *this;
}

Connection::~Connection() { cache_.reset(); }

void configure_sqlite_library() {
  // A local static is initialized once, even when several threads open connections together.
  static const bool configured = [] {
    (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return true;
  }();
  (void)configured;
}

Result<Connection> Connection::open(const std::string& path, int flags) {
  configure_sqlite_library();
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still yield a handle, so take its message and then close it.
    Error e = sqlite_error(raw, rc);
    sqlite3_close_v2(raw);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(raw, 1);
  return Connection(raw);
}

namespace {
// Accepts spaces and semicolons only, so even a trailing SQL comment is refused.
bool only_blank(const char* tail) {
  for (const char* p = tail; p != nullptr && *p != '\0'; ++p) {
    if (!std::isspace(static_cast<unsigned char>(*p)) && *p != ';') return false;
  }
  return true;
}
}  // namespace

Result<Statement> Connection::prepare(std::string_view sql) {
  if (auto* e = cache_->find_idle(sql)) {
    e->in_use = true;
    return Statement(e->stmt, e);
  }
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
  if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_.get(), rc));
  // Text holding only spaces or comments compiles without error to a null statement.
  if (stmt == nullptr) return fail("SQL 是空的", std::string(kSqlite));
  const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
  if (!only_blank(std::string(rest).c_str())) {
    sqlite3_finalize(stmt);
    return fail("SQL 只能包含一個陳述式", std::string(kSqlite));
  }
  // A statement already borrowed under the same text gets an owned twin.
  if (cache_->contains(sql)) return Statement(stmt, nullptr);
  Statement::Entry* e = cache_->insert(std::string(sql), stmt);
  e->in_use = true;
  return Statement(stmt, e);
}

Result<void> Connection::exec_script(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_.get(), sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(db_.get(), rc);
    if (err != nullptr) {
      // SQLite allocated this message, so it is copied and then freed. Statements that ran before
      // the failing one keep their effect unless a transaction is open.
      e.message = err;
      sqlite3_free(err);
    }
    return std::unexpected(std::move(e));
  }
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_.get()); }
// Counts the latest INSERT, UPDATE or DELETE; DDL leaves the earlier count in place.
int Connection::changes() const { return sqlite3_changes(db_.get()); }
bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_.get()) != 0; }
void Connection::set_statement_cache_capacity(std::size_t n) { cache_->set_capacity(n); }
void Connection::flush_statement_cache() { cache_->clear(); }

// ---- Transaction ----

Result<Transaction> Transaction::begin(Connection& conn, TxMode mode) {
  // Immediate takes the write lock now, so a busy database is reported here rather than at a later
  // write.
  const char* sql = mode == TxMode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  return Transaction(conn);
}

Transaction::Transaction(Transaction&& other) noexcept : conn_(other.conn_) {
  other.conn_ = nullptr;
}

Transaction::~Transaction() { rollback(); }

Result<void> Transaction::commit() {
  if (conn_ == nullptr) return fail("交易已結束", std::string(kSqlite));
  auto st = conn_->prepare("COMMIT");
  if (!st) return std::unexpected(st.error());
  if (auto r = st->run(); !r) return std::unexpected(r.error());
  // Cleared only on success; after a failed COMMIT the destructor still rolls back.
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  // Some errors make SQLite roll back by itself, leaving nothing to undo.
  if (!conn_->is_autocommit()) {
    // ROLLBACK runs uncached so a failed COMMIT left in the cache cannot interfere.
    sqlite3_exec(conn_->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  conn_ = nullptr;
}

}  // namespace veko::db
