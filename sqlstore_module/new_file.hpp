// A new database file, created whole: an empty database written under a temporary name beside
// it and linked into place, so that workers starting together never find it half-written. A
// call that fails removes the file it created only while nobody else can have used it.
//
//   remove_stale_temporaries(target);           // of creators killed meanwhile
//   NewFile created = create_whole(target);     // empty when a file was there first
//   ... open it; the work fails while DuckDB holds the file's lock ...
//   created.remove_if_untouched(wal);
#pragma once

#include <sys/stat.h>

#include <filesystem>

namespace tarnwell::sqlstore_module {

// A database file that this call created, as it was when it came into place.
class NewFile {
public:
    NewFile() = default;
    explicit NewFile(std::filesystem::path path);

    explicit operator bool() const { return !path_.empty(); }

    // Keeps the file whatever happens: another client has had it open.
    void keep() { path_.clear(); }

    // Removes the file when it is still exactly as this call created it and no write-ahead log
    // (`wal`, where DuckDB keeps it) is beside it. Call it while this call's DuckDB holds the
    // file's lock: then no other client can have written to it, and one that waits for it finds it
    // gone and creates it anew. Anything else keeps a valid database in place.
    void remove_if_untouched(const std::filesystem::path &wal);

private:
    std::filesystem::path path_;
    struct stat status_ {};
};

// Creates a database file at `target` whole: an empty database written under the temporary name
// ".<name>.new-<pid>-<n>" beside it (the name cut short where needed to stay within the
// file-name limit) and linked into place, unless a file is there by then or the file system has
// no hard links. Returns the new file, or an empty one. Throws DuckDB's IOException, naming
// `target`, when the temporary cannot be written (a missing folder, a full disk): then nothing
// is created.
NewFile create_whole(const std::filesystem::path &target);

// Removes the temporaries that creators of `target` killed while creating it left behind:
// those whose process no longer exists.
void remove_stale_temporaries(const std::filesystem::path &target);

}  // namespace tarnwell::sqlstore_module
