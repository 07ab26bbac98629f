/*
 * Turns a payload's database path and lock timeout into a located file and a wait limit, then runs
 * a call's work on that file. locate_database and lock_timeout run first, with the interpreter
 * lock held. with_database then turns the timeout into one deadline, which bounds both the wait
 * for the file's turn and the retries of opening it. An open is retried only while DuckDB reports
 * a lock held by another process, and the database is closed on every exit except a thread's
 * forced unwind.
 */
#include "sqlstore_module/database.hpp"

#include <cxxabi.h>
#include <sys/stat.h>

#include <exception>
#include <limits>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "duckdb/common/local_file_system.hpp"
#include "duckdb/main/database_path_and_type.hpp"

#include "host_api/waiting.hpp"

namespace fs = std::filesystem;
namespace py = pybind11;

namespace tarnwell::sqlstore_module {
namespace {

constexpr double kDefaultLockTimeout = 5.0;

// The moment `timeout_seconds` from now; an infinite timeout never comes.
Clock::time_point deadline_after(double timeout_seconds) {
    constexpr double kForever = 1e9;  // about 30 years, far from the clock's end
    // Written negated so that NaN and anything from kForever up, infinity included, give the
    // clock's maximum instead of overflowing its duration.
    if (!(timeout_seconds < kForever)) {
        return Clock::time_point::max();
    }
    return Clock::now()
           + std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double>(timeout_seconds));
}

[[noreturn]] void refuse_path(const char *op, const std::string &what, const std::string &path) {
    throw std::runtime_error(std::string(op) + ": payload['duckdb_path'] must name a file, not "
                             + what + ": '" + path + "'");
}

// The file that `path` names in the end: made absolute, symbolic links followed, also when
// they dangle.
fs::path final_target(const std::string &path) {
    std::error_code error;
    fs::path target = fs::absolute(path, error);
    // At most 40 links are followed, so a cycle of links ends instead of looping; errors land in
    // `error` rather than throwing.
    for (int hops = 0; hops < 40 && fs::is_symlink(target, error); ++hops) {
        target = target.parent_path() / fs::read_symlink(target, error);  // absolute: replaces
    }
    const fs::path resolved = fs::weakly_canonical(target, error);
    // When weakly_canonical fails, the path reached by following links is returned as it is.
    return error ? target : resolved;
}

// Whether opening may succeed later: another process holds the file's lock.
bool held_elsewhere(const std::exception &e) {
    const duckdb::ErrorData error(e);
    // rfind with position 0 is a prefix test: only DuckDB's IO error about its file lock counts as
    // worth waiting out.
    return error.Type() == duckdb::ExceptionType::IO
           && error.RawMessage().rfind("Could not set lock on file", 0) == 0;
}

}  // namespace

double lock_timeout(const py::dict &payload, const char *op) {
    const py::str key("duckdb_lock_timeout");
    if (!payload.contains(key)) {
        return kDefaultLockTimeout;
    }
    const py::object value = payload[key];
    double seconds = -1.0;
    // bool is excluded so that True is not read as 1 second; an int above long long becomes
    // infinity (10**30 waits for ever), and one below becomes -1 and is refused.
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        int overflow = 0;
        const long long whole = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        seconds = overflow > 0   ? std::numeric_limits<double>::infinity()
                  : overflow < 0 ? -1.0
                                 : static_cast<double>(whole);
    } else if (PyFloat_Check(value.ptr())) {
        // Any other type, str or None included, leaves seconds at -1 and is refused below.
        seconds = PyFloat_AS_DOUBLE(value.ptr());
    }
    if (!(seconds >= 0.0)) {  // NaN too
        throw std::runtime_error(std::string(op)
                                 + ": payload['duckdb_lock_timeout'] must be a non-negative "
                                   "number of seconds");
    }
    return seconds;
}

DatabaseFile locate_database(const std::string &path, const char *op) {
    if (path.find('\0') != std::string::npos) {
        throw std::runtime_error(std::string(op)
                                 + ": payload['duckdb_path'] must not contain a NUL byte");
    }
    if (duckdb::DBConfig::IsInMemoryDatabase(path.c_str())) {
        refuse_path(op, "an in-memory database", path);
    }
    // Starts as a non-local file whose target is the path itself, which is what extension-prefixed
    // non-duckdb types and remote files get back.
    DatabaseFile file{path, false, path, {}};
    std::string rest = path;
    std::string type;
    std::string remote;
    duckdb::DBPathAndType::ExtractExtensionPrefix(rest, type);
    if ((!type.empty() && type != "duckdb") || duckdb::FileSystem::IsRemoteFile(rest, remote)) {
        return file;
    }
    file.local = true;
    const std::string expanded = duckdb::FileSystem::ExpandPath(rest, nullptr);
    file.target = final_target(duckdb::LocalFileSystem::NormalizeLocalPath(expanded));
    file.wal = fs::absolute(expanded + ".wal");
    struct stat status {};
    // A failed stat, as for a file not there yet, is let through: the open creates it.
    if (::stat(file.target.c_str(), &status) == 0) {
        const auto kind = status.st_mode & S_IFMT;
        if (kind == S_IFIFO || kind == S_IFSOCK || kind == S_IFCHR || kind == S_IFBLK) {
            refuse_path(op,
                        kind == S_IFIFO    ? "a FIFO"
                        : kind == S_IFSOCK ? "a socket"
                                           : "a device",
                        path);
        }
    }
    return file;
}

void run(duckdb::Connection &connection, const std::string &statement) {
    throw_error(*connection.Query(statement));
}

void with_database(const DatabaseFile &file, Kept kind, double timeout_seconds, const Work &work) {
    const Clock::time_point deadline = deadline_after(timeout_seconds);
    // Released before the turn is taken, so that waiting for the file never blocks other Python
    // threads.
    host::ReleasedGil gil;
    FileTurn turn(file, deadline, gil);
    KeptDatabase database(file.path, kind);
    duckdb::Connection *connection = nullptr;
    try {
        host::retry_until(deadline, gil, [&](bool last) {
            try {
                connection = &database.open();
                return true;
            } catch (const std::exception &e) {
                // On the last try, or for any other error, DuckDB's own exception goes out
                // unchanged.
                if (last || !held_elsewhere(e)) {
                    throw;
                }
                return false;
            }
        });
        // The turn's flock is let go only now that DuckDB holds its own lock on the file.
        turn.opened();
        work(*connection, gil);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        // Closing first means the file is detached, and an open transaction rolled back, before
        // the exception leaves.
        database.close();
        throw;
    }
    database.close();
}

}  // namespace tarnwell::sqlstore_module
