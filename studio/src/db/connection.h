#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "utils/error.h"

// The one place that talks to SQLite. Every statement is prepared and takes its values as bound
// parameters; failures come back as ErrorKind::kDatabase with SQLite's own message as the root.
namespace voruduv_studio::db {

class Connection;

// Whether a failure is SQLite's "database is locked": another writer held the database past the
// busy timeout, which a later attempt may not meet.
bool is_busy(const Error& error);

// A NULL parameter.
struct Null {};
inline constexpr Null kNull{};

// A prepared statement with its bindings. Move-only; a statement borrowed from the connection's
// cache is reset and handed back when this object goes.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1. A failed bind is reported by the next step().
  Statement& bind(int index, std::string_view value);
  Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
  Statement& bind(int index, const std::string& value) {
    return bind(index, std::string_view(value));
  }
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, bool value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, double value);
  Statement& bind(int index, Null);
  template <typename T>
  Statement& bind(int index, const std::optional<T>& value) {
    if (!value) return bind(index, kNull);
    return bind(index, *value);
  }

  // Binds every argument in order, from parameter 1.
  template <typename... Args>
  Statement& bind_all(const Args&... args) {
    int index = 1;
    (bind(index++, args), ...);
    return *this;
  }

  // Advances to the next row: true when a row is there, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  // Steps to the end, collecting the first column of every row as text.
  Result<std::vector<std::string>> first_column_texts();

  // Column reads of the current row, numbered from 0.
  bool is_null(int column) const;
  std::string text(int column) const;  // NULL reads as ""
  std::optional<std::string> optional_text(int column) const;
  int64_t int64(int column) const;  // NULL reads as 0
  std::optional<int64_t> optional_int64(int column) const;
  double real(int column) const;
  std::optional<double> optional_real(int column) const;
  // Fails naming the column when it holds NULL.
  Result<std::string> required_text(int column) const;
  int column_count() const;
  std::string column_name(int column) const;

 private:
  friend class Connection;
  Statement(Connection& connection, sqlite3_stmt* stmt, bool cached);

  Connection* connection_;
  sqlite3_stmt* stmt_;
  bool cached_;
  int bind_error_ = SQLITE_OK;
};

// One open SQLite connection with a cache of prepared statements. Used by one thread at a time
// (the pool hands it to one caller).
class Connection {
 public:
  // Opens (creating when missing) the file for reading and writing, and applies the settings
  // every pooled connection carries: foreign keys on, a 5000 ms busy timeout.
  static Result<std::unique_ptr<Connection>> open(const std::string& path);

  // Takes ownership of an open handle; open() is the way to get one.
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // A statement for `sql`, prepared once per connection and reused afterwards.
  Result<Statement> prepare(std::string_view sql);

  // Prepares, binds the arguments and steps to the end; returns the number of rows changed.
  template <typename... Args>
  Result<int64_t> execute(std::string_view sql, const Args&... args) {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    stmt->bind_all(args...);
    if (auto done = stmt->run(); !done) return std::unexpected(std::move(done.error()));
    return changes();
  }

  // Runs fixed program text of one or more statements without parameters (migrations, pragmas).
  // Never pass text that holds an outside value.
  Status execute_script(const char* sql);

  int64_t changes() const;
  int64_t last_insert_rowid() const;
  bool in_transaction() const;
  sqlite3* handle() const { return db_; }

  // SQLite's message for the connection's latest failure, as an Error.
  Error last_error() const;

 private:
  friend class Statement;
  void give_back(sqlite3_stmt* stmt);

  sqlite3* db_;
  // Statements by SQL text; a statement in use is out of the map until it is given back.
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
  std::unordered_map<sqlite3_stmt*, std::string> lent_;
};

enum class TransactionMode { kDeferred, kImmediate };

// An open transaction that rolls back when it goes out of scope unless commit() ran.
class Transaction {
 public:
  static Result<Transaction> begin(Connection& connection,
                                   TransactionMode mode = TransactionMode::kDeferred);
  Transaction(Transaction&& other) noexcept
      : connection_(other.connection_), open_(std::exchange(other.open_, false)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  Status commit();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_;
  bool open_ = true;
};

// A write that must be atomic: inside a transaction the caller already opened on the
// connection it is part of that one (which commits it); otherwise it opens its own IMMEDIATE one.
class WriteScope {
 public:
  static Result<WriteScope> begin(Connection& connection);
  // Commits the scope's own transaction; nothing when it joined the caller's.
  Status commit();

 private:
  WriteScope() = default;
  std::optional<Transaction> transaction_;
};

}  // namespace voruduv_studio::db
