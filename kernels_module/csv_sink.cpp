// csv_sink: appends one row of results from the payload to the CSV file named by a
// "csv://" target and records the target in payload["status"].
//
// The header and the data line are rendered completely before the file system is touched,
// so a row that cannot be rendered leaves no folder, file or byte behind. The append happens
// under an exclusive lock of the file, where the file's size decides whether the header goes
// out, so concurrent appenders write one header and whole lines. A failed write or close is
// reported, and what the call wrote is taken back unless somebody appended meanwhile. Only a
// regular file, or a missing one, is ever opened. An append that finds the file unlocked makes
// six system calls: stat (what the path names), open, flock, stat (the path still names the
// file), one write of its lines, close; one more (fstat) when it creates the file.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <pybind11/pybind11.h>

#include "host_api/pipeline.hpp"
#include "host_api/unlocked.hpp"
#include "host_api/waiting.hpp"
#include "kernels_module/ops.hpp"
#include "kernels_module/payload.hpp"

namespace py = pybind11;
namespace fs = std::filesystem;

namespace tarnwell::kernels_module {
namespace {

constexpr char kScheme[] = "csv://";
constexpr std::size_t kSchemeLength = sizeof(kScheme) - 1;

// The target URI from the first present of "handleUri", "handle" and "csvPath".
std::string target_uri(const py::dict &payload, const PayloadKeys &keys) {
    if (const py::object uri = find_item(payload, keys.handle_uri)) {
        return py::cast<std::string>(uri);
    }
    if (const py::object uri = find_item(payload, keys.handle)) {
        return py::cast<std::string>(uri);
    }
    if (const py::object path = find_item(payload, keys.csv_path)) {
        return kScheme + py::cast<std::string>(path);
    }
    return {};
}

// `value` as Python's dict() takes it (a dict as it is); nothing when dict() refuses it.
std::optional<py::dict> as_dict(const py::handle value) {
    try {
        return py::dict(py::reinterpret_borrow<py::object>(value));
    } catch (const py::error_already_set &) {
        return std::nullopt;
    }
}

// The row: "data" or "stats" taken as a dict, else {"value": data}, else mean and se.
py::dict build_row(const py::dict &payload, const PayloadKeys &keys) {
    const py::object data = find_item(payload, keys.data);
    if (data) {
        if (auto row = as_dict(data)) {
            return *std::move(row);
        }
    }
    if (const py::object stats = find_item(payload, keys.stats)) {
        if (auto row = as_dict(stats)) {
            return *std::move(row);
        }
    }
    py::dict row;
    if (data) {
        row["value"] = data;
    } else if (const py::object mean = find_item(payload, keys.mean)) {
        set_item(row, keys.mean, mean);
        if (const py::object se = find_item(payload, keys.se)) {
            set_item(row, keys.se, se);
        }
    }
    return row;
}

// The header line and the data line of a row, each ended by "\n", in one text, and where the
// data line starts. Every column name is converted to text first, then each value is looked
// up by its name and rendered by str() in UTF-8 (a lone surrogate raises). Fields are written
// verbatim: readers of existing files rely on there being no quoting.
std::pair<std::string, std::size_t> render(const py::dict &row) {
    std::vector<std::string> names;
    for (const auto item : row) {
        names.push_back(py::cast<std::string>(item.first));
    }
    std::string header;
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i != 0) {
            header += ',';
            line += ',';
        }
        header += names[i];
        const py::str text(row[py::str(names[i])]);
        Py_ssize_t size = 0;
        const char *utf8 = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
        if (utf8 == nullptr) {
            throw py::error_already_set();
        }
        line.append(utf8, static_cast<std::size_t>(size));
    }
    return {header + '\n' + line + '\n', header.size() + 1};
}

// A file descriptor, closed on every exit.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }

    int get() const { return fd_; }

    // Closes the descriptor and returns whether the close succeeded.
    bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

private:
    int fd_;
};

// The error std::filesystem gives for querying `path`, from the errno of the failed query.
fs::filesystem_error status_error(const std::string &path, int error) {
    return fs::filesystem_error("status", path, std::error_code(error, std::generic_category()));
}

// Refuses a directory or another non-regular file of status `status`, named `path`, with the
// errors std::filesystem gives for its size.
void refuse_irregular(const struct stat &status, const std::string &path) {
    if (S_ISDIR(status.st_mode)) {
        throw fs::filesystem_error("cannot get file size", path,
                                   std::make_error_code(std::errc::is_a_directory));
    }
    if (!S_ISREG(status.st_mode)) {
        throw fs::filesystem_error("cannot get file size", path,
                                   std::make_error_code(std::errc::not_supported));
    }
}

// For what took the path's place after it was looked at: O_NONBLOCK, a FIFO without a reader
// fails the open instead of blocking it; O_NOCTTY, a terminal never becomes the process's
// controlling terminal.
constexpr int kOpenFlags = O_WRONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

// The status of the regular file that `path` names, or nothing when it names none. This look
// comes before any open, since opening a FIFO wakes its reader and opening a device may act: a
// directory, another non-regular file or a status that cannot be queried is refused with
// std::filesystem's error.
std::optional<struct stat> regular_file_at(const std::string &path) {
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        refuse_irregular(status, path);
        return status;
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        throw status_error(path, errno);
    }
    return std::nullopt;
}

// Opens `path` for appending, creating the file and its missing folders when it is missing.
int open_for_append(const std::string &path) {
    int fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_APPEND, 0666);
    if (fd < 0 && errno == ENOENT) {
        std::error_code ignored;
        fs::create_directories(fs::path(path).parent_path(), ignored);
        fd = ::open(path.c_str(), kOpenFlags | O_CREAT | O_APPEND, 0666);
    }
    if (fd < 0) {
        throw std::runtime_error("csv_sink_op: failed to open file: " + path);
    }
    return fd;
}

// Takes the exclusive lock of the open file `fd`; returns false when the file system refuses
// it. While another holder keeps it, waits without the interpreter lock, letting signals
// through: a handler that raises (Ctrl-C) ends the wait with its error.
bool lock_exclusive(int fd) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        return true;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
        return false;
    }
    host::ReleasedGil released;
    bool locked = false;
    host::retry_until(host::Clock::time_point::max(), released, [&](bool) {
        locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        return locked || (errno != EWOULDBLOCK && errno != EINTR);
    });
    return locked;
}

// Whether two statuses are of one file.
bool same_file(const struct stat &a, const struct stat &b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the lock of the file open as `fd`, opened by `path`, and returns whether `path` still
// names it then, with the file's status under the lock in `file`: a consumer may have renamed
// or removed the file, to rotate it, while this call waited. `opened` is what the path named
// just before the open, taken to be the file opened; only a new file is queried. (A path that
// names another file or a FIFO at the open and the first file again after it is not seen.)
bool lock_named(int fd,
                const std::string &path,
                std::optional<struct stat> opened,
                struct stat &file) {
    if (!opened && ::fstat(fd, &opened.emplace()) != 0) {
        throw status_error(path, errno);
    }
    refuse_irregular(*opened, path);
    if (!lock_exclusive(fd)) {
        throw std::runtime_error("csv_sink_op: failed to lock file: " + path);
    }
    if (::stat(path.c_str(), &file) == 0) {
        return same_file(file, *opened);
    }
    if (errno != ENOENT && errno != ENOTDIR) {
        throw status_error(path, errno);
    }
    return false;
}

// Cuts `file`, open as `fd`, back to the size it had before this call's `written` bytes
// went in, when it ends exactly where they left it, that is when nobody appended meanwhile.
void take_back(int fd, const struct stat &file, ssize_t written) {
    struct stat now {};
    if (written > 0 && ::fstat(fd, &now) == 0 && same_file(now, file)
        && now.st_size == file.st_size + written) {
        (void)!::ftruncate(fd, file.st_size);
    }
}

// Appends `text` to `file`, open and locked as `out`, and closes it. On a failed write or
// close, takes back what was written (see take_back) and returns false. A close reports a
// failed flush after it has let go of the descriptor and the lock: the file is then opened
// again by `path` and locked for the take-back, unless `path` has come to name another file.
bool append_and_close(Descriptor &out,
                      const std::string &path,
                      const struct stat &file,
                      std::string_view text) {
    const ssize_t written = ::write(out.get(), text.data(), text.size());
    if (written != static_cast<ssize_t>(text.size())) {
        take_back(out.get(), file, written);
        return false;
    }
    if (out.close()) {
        return true;
    }
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0 && same_file(named, file)) {
        const Descriptor again(::open(path.c_str(), kOpenFlags));
        if (again.get() >= 0 && lock_exclusive(again.get())) {
            take_back(again.get(), file, written);
        }
    }
    return false;
}

}  // namespace

void csv_sink_op(pipeline::Data &data) {
    const PayloadKeys &keys = payload_keys();
    const py::dict payload = data.payload;
    const std::string uri = target_uri(payload, keys);
    const py::str status("handled via " + uri);
    const py::dict row
        = uri.compare(0, kSchemeLength, kScheme) == 0 ? build_row(payload, keys) : py::dict();
    if (row.empty()) {
        set_item(payload, keys.status, status);
        return;
    }
    const std::string path = uri.substr(kSchemeLength);
    // The file system would see only the part before a NUL byte: refuse such a path.
    if (path.find('\0') != std::string::npos) {
        throw std::runtime_error("csv_sink_op: failed to open file: " + path);
    }
    const auto [lines, data_start] = render(row);

    std::optional<Descriptor> out;
    struct stat file {};
    std::optional<struct stat> named;
    do {
        named = regular_file_at(path);
        out.emplace(open_for_append(path));
    } while (!lock_named(out->get(), path, named, file));
    // Under the lock, the file's size is where this call's lines go, and the header is due
    // exactly when the file is empty.
    const std::string_view text = lines;
    if (!append_and_close(*out, path, file, file.st_size == 0 ? text : text.substr(data_start))) {
        throw std::runtime_error("csv_sink_op: failed to write file: " + path);
    }
    set_item(payload, keys.status, status);
}

}  // namespace tarnwell::kernels_module
