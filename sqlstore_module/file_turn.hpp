// Turns on a database file: one caller at a time among the threads of this process, whatever
// names they give the file, and a fair turn among processes.
//
//   const DatabaseFile file = locate_database(path, op);   // database.hpp
//   FileTurn turn(file, deadline, gil);                     // creates the file when missing
//   ... open the file with DuckDB ...
//   turn.opened();                                          // the next caller may queue up
//   ... use and close the file ...
//                                                           // ~FileTurn: all let go
//
// DuckDB's own fcntl lock keeps every other client out of a file while it is open, but a
// client that polls that lock is starved by one that takes it back at once, and it does not
// keep a second DuckDB of this process off the file. So callers here take turns first: threads
// by the names that every name of the file agrees on; processes at a queue, the exclusive flock
// of the file (independent of fcntl locks on Linux). The caller that holds the flock waits
// until DuckDB's lock is free and lets the flock go once its DuckDB holds the file, so a holder
// that comes straight back for the file queues up behind it. The others look at the flock and
// at DuckDB's lock without taking the latter. A flock held while DuckDB's lock stays free for
// longer than any caller needs to open the file is not held by a caller waiting at the head (a
// job under flock(1), a stopped worker): they go past it, and DuckDB's lock alone decides.
#pragma once

#include <chrono>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "host_api/unlocked.hpp"
#include "sqlstore_module/new_file.hpp"

namespace tarnwell::sqlstore_module {

using Clock = std::chrono::steady_clock;

// A database path as DuckDB reads it.
struct DatabaseFile {
    // The path as given, which DuckDB opens.
    std::string path;
    // Whether DuckDB opens it as a file of the local file system, not through an extension
    // ("md:x", "sqlite:x.db") or a remote file system ("s3://...").
    bool local = false;
    // Where a local path leads in the end: a leading "~" expanded and a "file://" prefix
    // dropped as DuckDB does, made absolute, symbolic links followed (also dangling ones).
    // Otherwise the path as given.
    std::filesystem::path target;
    // Where DuckDB keeps the file's write-ahead log.
    std::filesystem::path wal;
};

// The calling thread's turn on a database file, held for the object's lifetime, which must
// outlive DuckDB's use of the file: closing a descriptor of a file drops the fcntl locks that
// the process holds on it. Waits until `deadline` among threads, then throws DuckDB's lock
// error (a thread that holds the turn already, as a signal handler's call inside a call on the
// file does, gets it at once); among processes, then lets DuckDB's open report what holds the
// file. A missing file is created whole first (see new_file.hpp). A process forked meanwhile
// starts with no turns: the threads that held them are not in it.
class FileTurn {
public:
    FileTurn(const DatabaseFile &file, Clock::time_point deadline, host::ReleasedGil &gil);
    FileTurn(const FileTurn &) = delete;
    FileTurn &operator=(const FileTurn &) = delete;
    ~FileTurn();

    // DuckDB holds the file now: leaves the queue, so that the next caller waits at its head.
    void opened();

    struct Claim;  // this call's claim among the threads of the process

private:
    void take_thread_turn(Clock::time_point deadline, host::ReleasedGil &gil);
    void take_process_turn(Clock::time_point deadline, host::ReleasedGil &gil);
    void queue_up(Clock::time_point deadline, host::ReleasedGil &gil);
    bool open_descriptor(const std::filesystem::path &path);
    bool registered() const;
    void let_go();
    void release();

    DatabaseFile file_;
    std::list<Claim>::iterator claim_;
    int descriptor_ = -1;
};

}  // namespace tarnwell::sqlstore_module
