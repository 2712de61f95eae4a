// Thin RAII layer over SQLite used by every module.
//
// Connection owns one sqlite3 handle and a per-connection cache of prepared
// statements keyed by SQL text (64 by default, least recently used evicted).
// Statement is a borrowed, cached statement: it is reset and returned to the cache
// when it goes out of scope. Only bound parameters reach SQL; prepare() refuses a
// string holding more than one statement. exec_script() runs trusted constant
// batches (schema DDL) and nothing built from input.
//
// Transaction names its mode and rolls back unless commit() succeeded.
//
// Thread-safety: a Connection and its Statements belong to one thread at a time
// (connections are opened without SQLite's per-connection mutex).
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.h"

namespace veko::db {

// Error codes carried by database errors.
inline constexpr std::string_view kBusy = "busy";
inline constexpr std::string_view kConstraint = "constraint";
inline constexpr std::string_view kSqlite = "sqlite";

Error sqlite_error(sqlite3* db, int rc);

struct Blob {
  std::span<const std::uint8_t> bytes;
};

class StatementCache;

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Binding, 1-based as in SQL ("?1").
  Statement& bind(int index, std::nullptr_t);
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, long long unsigned v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, std::string_view v);
  Statement& bind(int index, const std::string& v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, const char* v) { return bind(index, std::string_view(v)); }
  Statement& bind(int index, Blob v);
  // Text that the caller keeps alive and unchanged while this Statement lives,
  // bound without SQLite's own copy: for very large values.
  Statement& bind_unowned(int index, std::string_view v);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, nullptr);
  }
  template <class... A>
  Statement& bind_all(const A&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // Steps once: true when a row is ready, false when done. A failed bind or a
  // parameter left unbound fails here instead of running with NULL.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Result<void> run();

  // Calls f(*this) for every row; f may return void or Result<void>.
  template <class F>
  Result<void> each_row(F&& f) {
    for (;;) {
      auto row = step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return {};
      if constexpr (std::is_void_v<decltype(f(*this))>) {
        f(*this);
      } else {
        auto r = f(*this);
        if (!r) return std::unexpected(r.error());
      }
    }
  }

  int column_count() const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  std::vector<std::uint8_t> blob(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;

  template <class T>
  T get(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  friend class StatementCache;
  struct Entry;
  Statement(sqlite3_stmt* stmt, Entry* cached);
  Statement& bound(int index, int rc);

  sqlite3_stmt* stmt_;
  Entry* cached_;  // null when the statement is owned (not cached)
  int bind_rc_ = SQLITE_OK;  // first failed bind
  int bind_index_ = 0;
  std::vector<bool> bound_;  // by parameter index, sized on the first bind
};

template <> inline std::int64_t Statement::get<std::int64_t>(int c) const { return int64(c); }
template <> inline int Statement::get<int>(int c) const { return static_cast<int>(int64(c)); }
template <> inline bool Statement::get<bool>(int c) const { return int64(c) != 0; }
template <> inline double Statement::get<double>(int c) const { return real(c); }
template <> inline std::string Statement::get<std::string>(int c) const { return text(c); }
template <> inline std::vector<std::uint8_t> Statement::get<std::vector<std::uint8_t>>(int c) const {
  return blob(c);
}
template <> inline std::optional<std::string> Statement::get<std::optional<std::string>>(int c) const {
  return opt_text(c);
}
template <> inline std::optional<std::int64_t> Statement::get<std::optional<std::int64_t>>(int c) const {
  return opt_int64(c);
}

// Library-wide settings, applied once before the first connection opens (and
// ignored once the library is in use): no global memory statistics, whose one
// mutex every allocation of every connection would otherwise take.
void configure_sqlite_library();

class Connection {
 public:
  static constexpr std::size_t kDefaultStatementCache = 64;

  // Opens with the given sqlite3_open_v2 flags (SQLITE_OPEN_URI is always added).
  static Result<Connection> open(const std::string& path, int flags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Returns a cached statement for `sql` (one statement only).
  Result<Statement> prepare(std::string_view sql);

  // Runs a trusted constant batch of statements (DDL). Never pass input here.
  Result<void> exec_script(const std::string& sql);

  // Runs one changing statement with bound arguments; returns the changed row count.
  template <class... A>
  Result<int> execute(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(args...);
    auto r = st->run();
    if (!r) return std::unexpected(r.error());
    return changes();
  }

  // First column of the first row, or nullopt when there is no row.
  template <class T, class... A>
  Result<std::optional<T>> query_optional(std::string_view sql, const A&... args) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(st.error());
    st->bind_all(args...);
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<T>{};
    return std::optional<T>(st->template get<T>(0));
  }

  // First column of the first row; a missing row is an error ("not_found").
  template <class T, class... A>
  Result<T> query_value(std::string_view sql, const A&... args) {
    auto v = query_optional<T>(sql, args...);
    if (!v) return std::unexpected(v.error());
    if (!*v) return fail("查無資料", "not_found");
    return std::move(**v);
  }

  std::int64_t last_insert_rowid() const;
  int changes() const;
  bool is_autocommit() const;
  void set_statement_cache_capacity(std::size_t n);
  sqlite3* raw() const { return db_.get(); }
  // Drops every cached statement (after a schema change that must not be cached).
  void flush_statement_cache();

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  explicit Connection(sqlite3* db);

  std::unique_ptr<sqlite3, Closer> db_;
  std::unique_ptr<StatementCache> cache_;  // destroyed before db_
};

enum class TxMode { Deferred, Immediate };

class Transaction {
 public:
  // Requires: the connection is in autocommit mode.
  static Result<Transaction> begin(Connection& conn, TxMode mode);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Result<void> commit();
  // Explicit rollback; the destructor does the same when neither was called.
  void rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;  // null once finished
};

}  // namespace veko::db
