#include "sqlstore_module/file_turn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "duckdb.hpp"

#include "host_api/waiting.hpp"

namespace fs = std::filesystem;

namespace tarnwell::sqlstore_module {

// A thread's claim on a file, under the names that every name of the file agrees on.
struct FileTurn::Claim {
    std::thread::id thread;
    std::vector<std::string> keys;
    bool held = false;

    bool clashes_with(const Claim &other) const {
        return std::any_of(keys.begin(), keys.end(), [&](const std::string &key) {
            return std::find(other.keys.begin(), other.keys.end(), key) != other.keys.end();
        });
    }
};

namespace {

// Longer than a caller at the head of the queue needs to take DuckDB's lock once it is free (a
// few ms): a flock held while DuckDB's lock stays free this long is held by no such caller.
constexpr std::chrono::milliseconds kGrace{100};

[[noreturn]] void throw_lock_error(const fs::path &file, const std::string &holder) {
    throw duckdb::IOException("Could not set lock on file \"" + file.string()
                              + "\": Conflicting lock is held by " + holder);
}

// The claims of this process's threads on files, held or waited for, in the order they came,
// and the descriptors of the files whose flock they hold or look at. A child forked meanwhile
// has none of those threads, so their claims there name no file; the child's copies of the
// descriptors, which would keep the flocks alive for as long as the child lives, are closed.
struct Registry {
    std::mutex mutex;
    std::list<FileTurn::Claim> claims;
    std::set<int> descriptors;
};
Registry *g_registry = new Registry;  // never destroyed: threads may be inside it at exit

const int g_fork_handlers = pthread_atfork([] { g_registry->mutex.lock(); },
                                           [] { g_registry->mutex.unlock(); },
                                           [] {
                                               for (FileTurn::Claim &claim : g_registry->claims) {
                                                   claim.keys.clear();
                                               }
                                               for (const int fd : g_registry->descriptors) {
                                                   ::close(fd);
                                               }
                                               g_registry->descriptors.clear();
                                               g_registry->mutex.unlock();
                                           });

// The names that every name of `file` agrees on: the path of its final target and, when the
// file exists, its device and inode, which hard links share.
std::vector<std::string> turn_keys(const DatabaseFile &file) {
    std::vector<std::string> keys{"path " + file.target.string()};
    struct stat status {};
    if (file.local && ::stat(file.target.c_str(), &status) == 0) {
        keys.push_back("file " + std::to_string(status.st_dev) + ":"
                       + std::to_string(status.st_ino));
    }
    return keys;
}

// Whether the open file `fd` is still the file that `path` names.
bool still_named(int fd, const fs::path &path) {
    struct stat open_file {};
    struct stat named {};
    return ::fstat(fd, &open_file) == 0 && ::stat(path.c_str(), &named) == 0
           && open_file.st_dev == named.st_dev && open_file.st_ino == named.st_ino;
}

// Whether `fd` is on NFS, which emulates flock with an fcntl lock of the whole file: the
// process's own DuckDB could not take its lock, and letting go of the flock would drop it.
bool flock_is_emulated(int fd) {
    constexpr long kNfsMagic = 0x6969;
    struct statfs where {};
    return ::fstatfs(fd, &where) == 0 && where.f_type == kNfsMagic;
}

// The process that holds the fcntl lock by which DuckDB keeps an open file to itself (a write
// lock, or a read-only client's read lock, of the whole file), looked at without taking it: 0
// when none does.
pid_t duckdb_lock_holder(int fd) {
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool held = ::fcntl(fd, F_OFD_GETLK, &whole) == 0 && whole.l_type != F_UNLCK;
    return held ? whole.l_pid : 0;
}

}  // namespace

FileTurn::FileTurn(const DatabaseFile &file, Clock::time_point deadline, host::ReleasedGil &gil)
    : file_(file) {
    std::vector<std::string> keys = turn_keys(file_);  // a claim without keys clashes with none
    {
        const std::lock_guard<std::mutex> lock(g_registry->mutex);
        claim_ = g_registry->claims.insert(
            g_registry->claims.end(), Claim{std::this_thread::get_id(), std::move(keys), false});
    }
    try {
        take_thread_turn(deadline, gil);
        if (file_.local) {
            take_process_turn(deadline, gil);
        }
    } catch (...) {
        release();
        throw;
    }
}

FileTurn::~FileTurn() {
    release();
}

void FileTurn::take_thread_turn(Clock::time_point deadline, host::ReleasedGil &gil) {
    Claim &mine = *claim_;
    host::retry_until(deadline, gil, [&](bool last) {
        std::vector<std::string> keys = turn_keys(file_);  // the file may have been created
        const std::lock_guard<std::mutex> lock(g_registry->mutex);
        mine.keys.swap(keys);
        // The claims on the file that came earlier, or that are held wherever they stand.
        bool earlier = true;
        bool held_by_this_thread = false;
        bool wanted_by_another = false;
        for (const Claim &other : g_registry->claims) {
            earlier = earlier && &other != &mine;
            if (&other != &mine && (earlier || other.held) && mine.clashes_with(other)) {
                // The same thread's claim that waits: a call that this one (a signal
                // handler's) interrupted.
                wanted_by_another = wanted_by_another || other.thread != mine.thread;
                held_by_this_thread
                    = held_by_this_thread || (other.held && other.thread == mine.thread);
            }
        }
        if (held_by_this_thread) {
            throw_lock_error(file_.target, "this thread, in the call that this one interrupted");
        }
        if (!wanted_by_another) {
            return mine.held = true;
        }
        if (last) {
            throw_lock_error(file_.target, "another thread of this process (PID "
                                               + std::to_string(::getpid()) + ")");
        }
        return false;
    });
}

void FileTurn::take_process_turn(Clock::time_point deadline, host::ReleasedGil &gil) {
    remove_stale_temporaries(file_.target);
    while (true) {
        if (open_descriptor(file_.target)) {
            queue_up(deadline, gil);
            if (still_named(descriptor_, file_.target)) {
                return;
            }
            let_go();  // renamed or removed while this call waited: the file now there is the one
            continue;
        }
        if (errno != ENOENT) {
            return;  // DuckDB's open says what is wrong
        }
        if (!create_whole(file_.target) && !fs::exists(file_.target)) {
            return;  // no hard links here: DuckDB's own open creates the file
        }
    }
}

void FileTurn::queue_up(Clock::time_point deadline, host::ReleasedGil &gil) {
    if (flock_is_emulated(descriptor_)) {
        return;
    }
    bool head = false;
    std::optional<Clock::time_point> free_since;
    host::retry_until(deadline, gil, [&](bool) {
        if (!registered()) {
            return true;  // closed in a child forked meanwhile (by a signal handler)
        }
        if (!head) {
            head = ::flock(descriptor_, LOCK_EX | LOCK_NB) == 0;
            if (!head && errno != EWOULDBLOCK) {
                return true;  // no flock on this file system: DuckDB's lock alone decides
            }
        }
        const pid_t holder = duckdb_lock_holder(descriptor_);
        if (holder == ::getpid()) {  // a DuckDB of this process, which its lock does not keep out
            throw_lock_error(file_.target, "another DuckDB of this process (PID "
                                               + std::to_string(holder) + ")");
        }
        if (holder != 0) {
            free_since.reset();
            return false;
        }
        const auto now = Clock::now();
        free_since = free_since.value_or(now);
        return head || now - *free_since >= kGrace;
    });
}

void FileTurn::opened() {
    if (registered()) {
        (void)::flock(descriptor_, LOCK_UN);
    }
}

bool FileTurn::registered() const {
    const std::lock_guard<std::mutex> lock(g_registry->mutex);
    return g_registry->descriptors.count(descriptor_) != 0;
}

bool FileTurn::open_descriptor(const fs::path &path) {
    // Opened under the registry's lock, so that a child forked meanwhile knows the descriptor
    // and closes its copy.
    const std::lock_guard<std::mutex> lock(g_registry->mutex);
    descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (descriptor_ >= 0) {
        g_registry->descriptors.insert(descriptor_);
    }
    return descriptor_ >= 0;
}

void FileTurn::let_go() {
    const std::lock_guard<std::mutex> lock(g_registry->mutex);
    if (g_registry->descriptors.erase(descriptor_) != 0) {
        (void)::flock(descriptor_, LOCK_UN);  // also where a forked child shares the descriptor
        ::close(descriptor_);
    }
    descriptor_ = -1;
}

void FileTurn::release() {
    {
        const std::lock_guard<std::mutex> lock(g_registry->mutex);
        g_registry->claims.erase(claim_);
    }
    let_go();
}

}  // namespace tarnwell::sqlstore_module
