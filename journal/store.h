/*
 * Wraps an SQLite connection (Db) and a prepared statement (Stmt) as non-copyable handles that
 * release what they hold when destroyed. A Stmt is prepared from a Db's raw handle taken with
 * get(), then bound, stepped, read column by column, and reset for its next use. A Stmt keeps only
 * its own statement handle, so nothing in these classes ties its lifetime to the Db it came from.
 */
#pragma once
// Thin RAII wrappers over the SQLite C interface, for the journal's own use.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace velmord::journal {

class Db {
  public:
    Db() = default;
    ~Db() { close(); }
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    Db(Db&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    // Closes this connection before taking over the other one. A self-move leaves the handle as it
    // is.
    Db& operator=(Db&& o) noexcept {
        if (this != &o) {
            close();
            db_ = o.db_;
            o.db_ = nullptr;
        }
        return *this;
    }

    // SQLITE_OK or the error code; `error` gets the message.
    int open(const std::string& path, bool read_only, std::string& error);
    void close();
    sqlite3* get() const { return db_; }
    explicit operator bool() const { return db_ != nullptr; }
    // Runs statements without results; SQLITE_OK or the error code.
    int exec(const char* sql, std::string* error = nullptr);
    std::string errmsg() const { return db_ ? sqlite3_errmsg(db_) : "no database"; }

  private:
    sqlite3* db_ = nullptr;
};

class Stmt {
  public:
    Stmt() = default;
    Stmt(sqlite3* db, const char* sql) { prepare(db, sql); }
    ~Stmt() { sqlite3_finalize(s_); }
    Stmt(const Stmt&) = delete;
    Stmt& operator=(const Stmt&) = delete;

    // Finalizes any earlier statement first, so one Stmt can be prepared again. When preparing
    // fails, ok() is false and prepare_rc() keeps the error code.
    int prepare(sqlite3* db, const char* sql) {
        sqlite3_finalize(s_);
        s_ = nullptr;
        rc_ = sqlite3_prepare_v2(db, sql, -1, &s_, nullptr);
        return rc_;
    }
    bool ok() const { return s_ != nullptr; }
    int prepare_rc() const { return rc_; }
    Stmt& bind(int i, int64_t v) {
        sqlite3_bind_int64(s_, i, v);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the text, so the view may end right after this call.
    Stmt& bind(int i, std::string_view v) {
        sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
        return *this;
    }
    // SQLITE_STATIC makes SQLite use the bytes in place. The viewed data must stay alive and
    // unchanged until the statement is stepped and then reset or bound again.
    Stmt& bind_blob(int i, std::string_view v) {
        sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int step() { return s_ ? sqlite3_step(s_) : SQLITE_MISUSE; }
    // Clears the bindings as well as the position, so every parameter must be bound again before
    // the next step().
    void reset() {
        if (s_) {
            sqlite3_reset(s_);
            sqlite3_clear_bindings(s_);
        }
    }
    int64_t i64(int col) const { return sqlite3_column_int64(s_, col); }
    bool is_null(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
    // The view points into SQLite's own memory and is valid only until the next step, reset or
    // finalize. A null pointer, as for a NULL column, gives an empty view.
    std::string_view blob(int col) const {
        const void* p = sqlite3_column_blob(s_, col);
        int n = sqlite3_column_bytes(s_, col);
        return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(n))
                 : std::string_view();
    }
    // Copies the bytes, so the result outlives the row, unlike blob().
    std::string text(int col) const {
        const unsigned char* p = sqlite3_column_text(s_, col);
        int n = sqlite3_column_bytes(s_, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
                 : std::string();
    }

  private:
    sqlite3_stmt* s_ = nullptr;
    int rc_ = SQLITE_OK;
};

}  // namespace velmord::journal
