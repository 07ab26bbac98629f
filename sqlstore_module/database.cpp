#include "sqlstore_module/database.hpp"

#include <cxxabi.h>
#include <pthread.h>

#include <atomic>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "host_api/waiting.hpp"

namespace py = pybind11;

namespace tarnwell::sqlstore_module {
namespace {

constexpr double kDefaultLockTimeout = 5.0;

// The moment `timeout_seconds` from now; an infinite timeout never comes.
Clock::time_point deadline_after(double timeout_seconds) {
    constexpr double kForever = 1e9;  // about 30 years, far from the clock's end
    if (!(timeout_seconds < kForever)) {
        return Clock::time_point::max();
    }
    return Clock::now()
           + std::chrono::duration_cast<Clock::duration>(
               std::chrono::duration<double>(timeout_seconds));
}

// Whether opening may succeed later: another process holds the file's lock.
bool held_elsewhere(const std::exception &e) {
    const duckdb::ErrorData error(e);
    return error.Type() == duckdb::ExceptionType::IO
           && error.RawMessage().rfind("Could not set lock on file", 0) == 0;
}

// The in-memory DuckDB instance that checkpoints attach their files to, made on first use,
// and how many calls use it. A child forked while one does makes an instance of its own: the
// first may be in the hands of a thread that the child does not have.
struct Checkpoints {
    std::mutex mutex;
    duckdb::DuckDB *instance = nullptr;
    int users = 0;
};
Checkpoints *g_checkpoints = new Checkpoints;  // never destroyed: threads may use it at exit

const int g_fork_handlers = pthread_atfork([] { g_checkpoints->mutex.lock(); },
                                           [] { g_checkpoints->mutex.unlock(); },
                                           [] {
                                               if (g_checkpoints->users == 0) {
                                                   g_checkpoints->mutex.unlock();
                                               } else {
                                                   g_checkpoints = new Checkpoints;
                                               }
                                           });

// The file opened by a DuckDB instance of its own.
class OwnDatabase {
public:
    OwnDatabase(const std::string &path, duckdb::DBConfig *config)
        : path_(path), config_(config) {}

    duckdb::Connection &open() {
        db_ = std::make_unique<duckdb::DuckDB>(path_, config_);
        connection_ = std::make_unique<duckdb::Connection>(*db_);
        return *connection_;
    }

    void close() {
        connection_.reset();
        db_.reset();
    }

private:
    const std::string &path_;
    duckdb::DBConfig *config_;
    std::unique_ptr<duckdb::DuckDB> db_;
    std::unique_ptr<duckdb::Connection> connection_;
};

// The file attached to the checkpoints' instance under an alias of its own, and made the
// default database of the connection, which counts among the instance's users while it lives.
class AttachedDatabase {
public:
    AttachedDatabase(const std::string &path, Configure configure)
        : path_(path), configure_(configure), shared_(g_checkpoints) {}
    AttachedDatabase(const AttachedDatabase &) = delete;
    AttachedDatabase &operator=(const AttachedDatabase &) = delete;
    ~AttachedDatabase() {
        if (connection_) {
            connection_.reset();
            const std::lock_guard<std::mutex> lock(shared_->mutex);
            --shared_->users;
        }
    }

    duckdb::Connection &open() {
        static std::atomic<unsigned long> g_attached{0};
        if (!connection_) {
            const std::lock_guard<std::mutex> lock(shared_->mutex);
            if (shared_->instance == nullptr) {
                duckdb::DBConfig config;
                configure_(config);
                shared_->instance = new duckdb::DuckDB(nullptr, &config);
            }
            connection_.emplace(*shared_->instance);
            ++shared_->users;
        }
        const std::string alias = "file" + std::to_string(g_attached++);
        run(*connection_, "ATTACH " + duckdb::KeywordHelper::WriteQuoted(path_) + " AS " + alias);
        alias_ = alias;
        run(*connection_, "USE " + alias_);
        return *connection_;
    }

    void close() {
        if (alias_.empty()) {
            return;
        }
        if (connection_->HasActiveTransaction()) {
            (void)connection_->Query("ROLLBACK");
        }
        run(*connection_, "USE memory");
        run(*connection_, "DETACH " + std::exchange(alias_, {}));
    }

private:
    const std::string &path_;
    Configure configure_;
    Checkpoints *shared_;
    std::optional<duckdb::Connection> connection_;
    std::string alias_;
};

// The one way through a call: the turn, the open (tried again while another process holds the
// file's lock), the work, and the close, before what `work` threw is passed on: DuckDB skips its
// clean-up in destructors that run while an exception unwinds, which would leave its worker
// threads on freed query state and a transaction open. A file that the call created and that
// the work failed on is removed while DuckDB still holds it.
template <class Opening>
void with_database(const DatabaseFile &file,
                   double timeout_seconds,
                   Opening &opening,
                   const Work &work) {
    const Clock::time_point deadline = deadline_after(timeout_seconds);
    host::ReleasedGil gil;
    FileTurn turn(file, deadline, gil);
    duckdb::Connection *connection = nullptr;
    try {
        host::retry_until(deadline, gil, [&](bool last) {
            try {
                connection = &opening.open();
                return true;
            } catch (const std::exception &e) {
                if (last || !held_elsewhere(e)) {
                    throw;
                }
                turn.shared();
                return false;
            }
        });
        turn.opened();
        work(*connection, gil);
    } catch (abi::__forced_unwind &) {
        throw;
    } catch (...) {
        if (connection != nullptr) {
            turn.failed();
        }
        const std::exception_ptr error = std::current_exception();
        try {
            opening.close();
        } catch (const std::exception &) {  // the first error is the one to report
        }
        std::rethrow_exception(error);
    }
    opening.close();
}

}  // namespace

double lock_timeout(const py::dict &payload, const char *op) {
    const py::str key("duckdb_lock_timeout");
    if (!payload.contains(key)) {
        return kDefaultLockTimeout;
    }
    const py::object value = payload[key];
    double seconds = -1.0;
    if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
        int overflow = 0;
        const long long whole = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        seconds = overflow > 0   ? std::numeric_limits<double>::infinity()
                  : overflow < 0 ? -1.0
                                 : static_cast<double>(whole);
    } else if (PyFloat_Check(value.ptr())) {
        seconds = PyFloat_AS_DOUBLE(value.ptr());
    }
    if (!(seconds >= 0.0)) {  // NaN too
        throw std::runtime_error(std::string(op)
                                 + ": payload['duckdb_lock_timeout'] must be a non-negative "
                                   "number of seconds");
    }
    return seconds;
}

void run(duckdb::Connection &connection, const std::string &statement) {
    throw_error(*connection.Query(statement));
}

void with_own_database(const DatabaseFile &file,
                       duckdb::DBConfig *config,
                       double timeout_seconds,
                       const Work &work) {
    OwnDatabase own(file.path, config);
    with_database(file, timeout_seconds, own, work);
}

void with_attached_database(const DatabaseFile &file,
                            Configure configure,
                            double timeout_seconds,
                            const Work &work) {
    AttachedDatabase attached(file.path, configure);
    with_database(file, timeout_seconds, attached, work);
}

}  // namespace tarnwell::sqlstore_module
