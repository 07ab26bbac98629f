// What both storage ops share about their database file: reading the lock timeout while the
// interpreter lock is held, then, with it released, taking the call's turn on the file,
// opening it, letting Ctrl-C through, and closing it again before the call returns.
//
//   const DatabaseFile file = locate_database(path, op);              // lock held
//   const double timeout = lock_timeout(payload, op);
//   with_database(file, Kept::sql_step, timeout, [&](duckdb::Connection &c, host::ReleasedGil
//   &gil) {
//       ...                                 // lock released; long work calls
//   });                                     // gil.check_signals() now and then
//
// A pending signal surfaces as pybind11::error_already_set holding its Python exception
// (KeyboardInterrupt for Ctrl-C), thrown from check_signals() so that everything in between
// unwinds.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

#include "duckdb.hpp"

#include "host_api/unlocked.hpp"
#include "sqlstore_module/file_turn.hpp"
#include "sqlstore_module/kept_database.hpp"

namespace tarnwell::sqlstore_module {

// Where `path` leads. Throws std::runtime_error naming `op` unless it can name a database file:
// a NUL byte would cut it short, "" or ":memory:" would give a database that is gone when the
// call ends, and a FIFO, socket or device is never opened.
DatabaseFile locate_database(const std::string &path, const char *op);

// Seconds to wait for the database file while others use it: payload["duckdb_lock_timeout"]
// (a non-negative int or float; inf, or an int too large for a float, waits for ever), else 5.
// Throws std::runtime_error naming `op` for anything else. Needs the interpreter lock.
double lock_timeout(const pybind11::dict &payload, const char *op);

// Throws std::runtime_error "<op> failed: <DuckDB's error>" when `result` (a query result or
// a prepared statement) holds an error.
template <class Result>
void check_result(Result &result, const char *op) {
    if (result.HasError()) {
        throw std::runtime_error(std::string(op) + " failed: " + result.GetError());
    }
}

// Throws DuckDB's own exception, whose text is DuckDB's JSON, as for a file that cannot be
// opened, when `result` (a query result or a prepared statement) holds an error.
template <class Result>
void throw_error(Result &result) {
    if (result.HasError()) {
        result.GetErrorObject().Throw();
    }
}

// Runs `statement` and throws DuckDB's exception for its error (see throw_error).
void run(duckdb::Connection &connection, const std::string &statement);

// What a call does on its database, with the interpreter lock released.
using Work = std::function<void(duckdb::Connection &connection, host::ReleasedGil &gil)>;

// Calls from the interpreter lock's holder: releases it; takes this call's turn on `file` (see
// file_turn.hpp: any two names of one file take turns, processes queue up fairly, a missing
// file is created whole); attaches the file to a kept DuckDB instance of `kind` (see
// kept_database.hpp), waiting while another client holds its lock, all within
// `timeout_seconds` (then DuckDB's lock error); runs `work`, and detaches the file before the
// call returns or passes on what `work` threw. Detaching rolls back a transaction that `work`
// left open.
void with_database(const DatabaseFile &file, Kept kind, double timeout_seconds, const Work &work);

}  // namespace tarnwell::sqlstore_module
