/*
 * Runs SQL on a SQLite handle and turns result codes into `Error` values. `Connection` lends out
 * prepared statements and keeps them by SQL text for reuse; a `Statement` gives its handle back
 * when destroyed, so it must not outlive its connection. Values are bound first, then `step` moves
 * from row to row, and column reads apply to the current row. `Transaction` rolls back on
 * destruction unless committed, and `WriteScope` joins a transaction that is already open or
 * starts its own.
 */
#include "db/connection.h"

#include <fmt/format.h>

namespace voruduv_studio::db {
namespace {

// Without a message, SQLite's general text for the code is used. The code itself isn't stored in
// the `Error`, so the text is what later checks have to go by.
Error database_error(int code, const char* message) {
  return Error(ErrorKind::kDatabase, message != nullptr ? message : sqlite3_errstr(code));
}

}  // namespace

// Recognises a lock conflict by its text, so the root message must remain exactly what SQLite
// gave. Rewording it in `database_error` would make this return false.
bool is_busy(const Error& error) {
  return error.kind() == ErrorKind::kDatabase && error.root() == sqlite3_errstr(SQLITE_BUSY);
}

Statement::Statement(Connection& connection, sqlite3_stmt* stmt, bool cached)
    : connection_(&connection), stmt_(stmt), cached_(cached) {}

// Emptying the source leaves one owner; otherwise both destructors would return or finalize the
// same handle. A pending bind error moves along with it.
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      cached_(other.cached_),
      bind_error_(other.bind_error_) {}

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  if (cached_) {
    connection_->give_back(stmt_);
  } else {
    sqlite3_finalize(stmt_);
  }
}

// Parameter indexes start at 1. `SQLITE_TRANSIENT` makes SQLite copy the text, so the view may end
// before `step`. The first bind error is kept for `step` to report, which lets calls be chained
// without checking each one.
Statement& Statement::bind(int index, std::string_view value) {
  int rc = sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, double value) {
  int rc = sqlite3_bind_double(stmt_, index, value);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, Null) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

// True means a row is ready, false means the statement has finished. After a failed bind the SQL
// is not run at all. The error text then comes from the saved code, because later calls may have
// replaced the connection's message.
Result<bool> Statement::step() {
  if (bind_error_ != SQLITE_OK) {
    return std::unexpected(database_error(bind_error_, sqlite3_errstr(bind_error_)));
  }
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's own message, taken before a reset could replace it.
  Error error = connection_->last_error();
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(error));
}

// Steps to the end and discards any rows, so a statement that returns rows still runs in full.
Status Statement::run() {
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

// A NULL in the first column becomes an empty string, and an error drops the texts collected so
// far.
Result<std::vector<std::string>> Statement::first_column_texts() {
  std::vector<std::string> out;
  while (true) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return out;
    out.push_back(text(0));
  }
}

bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

// The order matters: `sqlite3_column_text` may convert the value, and the byte count is right only
// after that. Using the count keeps text with embedded zero bytes whole.
std::string Statement::text(int column) const {
  const auto* data = sqlite3_column_text(stmt_, column);
  if (data == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(data),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// NULL reads as 0 here; use `optional_int64` where the two must be told apart.
int64_t Statement::int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::optional<int64_t> Statement::optional_int64(int column) const {
  if (is_null(column)) return std::nullopt;
  return int64(column);
}

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::optional<double> Statement::optional_real(int column) const {
  if (is_null(column)) return std::nullopt;
  return real(column);
}

Result<std::string> Statement::required_text(int column) const {
  if (is_null(column)) {
    return fail(ErrorKind::kDatabase,
                fmt::format("unexpected NULL in column \"{}\"", column_name(column)));
  }
  return text(column);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

// Foreign keys and the busy timeout are per-connection settings in SQLite, so they are set at each
// open; a locked database is waited on for up to 5000 ms. `SQLITE_OPEN_NOMUTEX` means that two
// threads must not use one connection at the same time.
Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                           nullptr);
  // Wrapped before the result is checked, because SQLite usually returns a handle even when
  // opening fails, and that handle must be closed too.
  auto connection = std::make_unique<Connection>(raw);
  if (rc != SQLITE_OK) {
    if (raw == nullptr) return std::unexpected(database_error(rc, nullptr));
    return std::unexpected(connection->last_error());
  }
  sqlite3_extended_result_codes(raw, 1);
  if (auto set = connection->execute_script("PRAGMA foreign_keys = ON; PRAGMA busy_timeout = 5000;");
      !set) {
    return std::unexpected(std::move(set.error()));
  }
  return connection;
}

Connection::~Connection() {
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  for (auto& [stmt, sql] : lent_) sqlite3_finalize(stmt);
  sqlite3_close_v2(db_);
}

// A text has at most one reusable statement, either in `cache_` or in `lent_`. If it is lent, a
// second request gets a temporary one that is finalized after use, so two loops over the same SQL
// don't disturb each other's rows.
Result<Statement> Connection::prepare(std::string_view sql) {
  auto found = cache_.find(std::string(sql));
  if (found != cache_.end()) {
    sqlite3_stmt* stmt = found->second;
    lent_.emplace(stmt, std::move(found->first));
    cache_.erase(found);
    return Statement(*this, stmt, true);
  }
  // The same text already lent out (a nested use) gets a statement of its own.
  bool nested = false;
  for (const auto& [stmt, text] : lent_) {
    if (text == sql) {
      nested = true;
      break;
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              nested ? 0 : SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(last_error());
  // SQLite reports success with no statement when the text is blank or just a comment.
  if (stmt == nullptr) return fail(ErrorKind::kDatabase, "empty SQL statement");
  if (nested) return Statement(*this, stmt, false);
  lent_.emplace(stmt, std::string(sql));
  return Statement(*this, stmt, true);
}

// Resetting ends the run and its hold on the database but keeps bound values, so these are cleared
// separately; otherwise the next user could inherit them. The cache slot is free, since a lent
// text is not cached twice.
void Connection::give_back(sqlite3_stmt* stmt) {
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  auto lent = lent_.find(stmt);
  if (lent == lent_.end()) {
    sqlite3_finalize(stmt);
    return;
  }
  cache_.emplace(std::move(lent->second), stmt);
  lent_.erase(lent);
}

// Runs several statements in one string. SQLite allocates the message, so it is freed after the
// `Error` has been built from it.
Status Connection::execute_script(const char* sql) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error = database_error(rc, message);
  sqlite3_free(message);
  return std::unexpected(std::move(error));
}

int64_t Connection::changes() const { return sqlite3_changes64(db_); }

int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Call this right after the failure, as the next SQLite call on the handle can replace the code
// and message.
Error Connection::last_error() const { return database_error(sqlite3_errcode(db_), sqlite3_errmsg(db_)); }

Result<Transaction> Transaction::begin(Connection& connection, TransactionMode mode) {
  // Immediate mode takes the write lock now, so a conflict shows up here and not at the first
  // write.
  const char* sql = mode == TransactionMode::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN";
  auto begun = connection.execute(sql);
  if (!begun) return wrap(std::move(begun), "beginning transaction");
  return Transaction(connection);
}

Transaction::~Transaction() {
  // SQLite rolls back by itself after some errors; the second test avoids a ROLLBACK with no
  // transaction open.
  if (open_ && connection_->in_transaction()) {
    // A failed rollback leaves SQLite to roll back when the connection closes; nothing to add.
    (void)connection_->execute_script("ROLLBACK");
  }
}

Status Transaction::commit() {
  auto done = connection_->execute("COMMIT");
  // `open_` stays true on failure, so the destructor still rolls back if the transaction is open.
  if (!done) {
    return wrap(std::move(done), "committing transaction");
  }
  open_ = false;
  return {};
}

// Inside an existing transaction the scope stays empty: its `commit` does nothing and the outer
// owner decides the outcome. Leaving such a scope without a commit undoes nothing by itself.
Result<WriteScope> WriteScope::begin(Connection& connection) {
  WriteScope scope;
  if (connection.in_transaction()) return scope;
  auto transaction = Transaction::begin(connection, TransactionMode::kImmediate);
  if (!transaction) return std::unexpected(std::move(transaction.error()));
  scope.transaction_.emplace(std::move(*transaction));
  return scope;
}

Status WriteScope::commit() { return transaction_ ? transaction_->commit() : Status{}; }

}  // namespace voruduv_studio::db
