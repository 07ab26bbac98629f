/*
 * Writes an empty DuckDB database under a temporary name in the target's folder, then hard-links
 * it into place so the target only ever appears complete; the temporary is removed whether the
 * link succeeds or not. The stale-temporary sweep finds leftovers by the same prefix that
 * temporary_prefix gives the creator, so both must keep agreeing on it.
 */
#include "sqlstore_module/new_file.hpp"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <system_error>
#include <utility>

#include "duckdb.hpp"

namespace fs = std::filesystem;

namespace tarnwell::sqlstore_module {
namespace {

// The start of every temporary name for `target`: ".<name>.new-", the name cut short so that
// the longest suffix "<pid>-<n>" (two 32-bit numbers) still fits within the file-name limit.
std::string temporary_prefix(const fs::path &target) {
    // Where NAME_MAX is 255: 5 + 10 + 1 + 10 = 26, so the name keeps 228 characters and 1 + 228 +
    // 26 = 255.
    constexpr std::size_t kLongestRest = sizeof(".new-") - 1 + 10 + 1 + 10;
    return "." + target.filename().string().substr(0, NAME_MAX - 1 - kLongestRest) + ".new-";
}

}  // namespace

bool create_whole(const fs::path &target) {
    // Shared by the process's threads, so concurrent creators get distinct names; the pid
    // separates processes.
    static std::atomic<unsigned> g_count{0};
    const fs::path temporary = target.parent_path()
                               / (temporary_prefix(target) + std::to_string(::getpid()) + "-"
                                  + std::to_string(g_count++));
    std::error_code ignored;
    try {
        duckdb::DBConfig config;
        config.options.load_extensions = false;  // only the file is wanted
        // Destroyed at the block's end, closing the file before it is linked.
        const duckdb::DuckDB written(temporary.string(), &config);
    } catch (const std::exception &e) {
        fs::remove(temporary, ignored);
        throw duckdb::IOException("Could not create database file \"" + target.string()
                                  + "\": " + duckdb::ErrorData(e).RawMessage());
    }
    // link refuses an existing target, so a file that got there first is never replaced.
    const bool linked = ::link(temporary.c_str(), target.c_str()) == 0;
    fs::remove(temporary, ignored);
    return linked;
}

void remove_stale_temporaries(const fs::path &target) {
    const std::string prefix = temporary_prefix(target);
    const fs::path folder = target.parent_path();
    const std::unique_ptr<DIR, int (*)(DIR *)> listing(::opendir(folder.c_str()), &::closedir);
    if (!listing) {
        return;
    }
    while (const dirent *entry = ::readdir(listing.get())) {
        if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) != 0) {
            continue;
        }
        // Exactly "<prefix><pid>-<n>": a longer name is the temporary of another file.
        char *end = nullptr;
        const long pid = std::strtol(entry->d_name + prefix.size(), &end, 10);
        // For "<prefix>123-4", pid is 123 and end points at "-4"; "123-4x" or "123-" fail.
        const bool exact = *end == '-' && end[1] != '\0'
                           && std::strspn(end + 1, "0123456789") == std::strlen(end + 1);
        // Signal 0 only probes; EPERM means the process exists, so its file stays.
        if (exact && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) {
            (void)::unlinkat(::dirfd(listing.get()), entry->d_name, 0);
        }
    }
}

}  // namespace tarnwell::sqlstore_module
