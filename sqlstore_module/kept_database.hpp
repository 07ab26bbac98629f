// Database files attached to DuckDB instances that the process keeps, so that a call pays for
// no DuckDB start-up. An instance serves one call at a time; the process keeps as many of each
// kind as calls have needed at once. A child forked meanwhile makes instances of its own: the
// threads of the first are not in it.
//
//   KeptDatabase file(path, Kept::sql_step);
//   duckdb::Connection &connection = file.open();   // DuckDB's error if the file is locked
//   ... the call's statements ...
//   file.close();                                   // detached; the instance is put back
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "duckdb.hpp"

namespace tarnwell::sqlstore_module {

enum class Kept {
    // For checkpoints: none of the extensions (their statements use none), one thread, the
    // checkpoint written at commit rather than a write-ahead log first, and the metadata of
    // tables that a commit leaves alone reused rather than written anew. The file format stays
    // DuckDB's default, readable by every DuckDB from 1.0 on.
    checkpoint,
    // For SQL steps, whose statements may change their instance: DuckDB's defaults, and after
    // every step what it left behind put back (or, where that cannot be done, the instance
    // dropped), so that every step sees what a DuckDB of its own would show it.
    sql_step,
};

class KeptInstance;

// The file at `path` attached to an instance of `kind` under the name that DuckDB gives a file
// it opens (its stem, as current_database() shows it), as the default database of a connection
// of its own; no other database but DuckDB's own is attached meanwhile.
class KeptDatabase {
public:
    KeptDatabase(const std::string &path, Kept kind);
    KeptDatabase(const KeptDatabase &) = delete;
    KeptDatabase &operator=(const KeptDatabase &) = delete;
    ~KeptDatabase();

    // Attaches the file; throws DuckDB's error (a lock held elsewhere: try again later).
    duckdb::Connection &open();

    // Rolls back what the connection left open, closes it, detaches the file and puts the
    // instance back. Throws nothing.
    void close() noexcept;

private:
    const std::string &path_;
    Kept kind_;
    std::unique_ptr<KeptInstance> instance_;
    std::string name_;
    bool attached_ = false;
    std::optional<duckdb::Connection> connection_;
};

}  // namespace tarnwell::sqlstore_module
