// A new database file, created whole: an empty database written under a temporary name beside
// it and linked into place, so that workers starting together never find it half-written. Once
// in place it stays, also when the call that created it fails: another client may have opened
// it already, and would lose what it stores there if the file were removed.
//
//   remove_stale_temporaries(target);   // of creators killed meanwhile
//   create_whole(target);               // false when a file was there first
#pragma once

#include <filesystem>

namespace tarnwell::sqlstore_module {

// Creates a database file at `target` whole: an empty database written under the temporary name
// ".<name>.new-<pid>-<n>" beside it (the name cut short where needed to stay within the
// file-name limit) and linked into place, unless a file is there by then or the file system has
// no hard links; returns whether it was linked. Throws DuckDB's IOException, naming `target`,
// when the temporary cannot be written (a missing folder, a full disk): then nothing is created.
bool create_whole(const std::filesystem::path &target);

// Removes the temporaries that creators of `target` killed while creating it left behind:
// those whose process no longer exists.
void remove_stale_temporaries(const std::filesystem::path &target);

}  // namespace tarnwell::sqlstore_module
