// Moves that never replace an existing target, with a verified copy across
// file systems.
#pragma once
#include <string>

namespace platform {

// Renames from to `to` without ever replacing an existing `to`. Across file
// systems a file or symbolic link is copied, synced, checked and only then is
// the source deleted; a directory is refused there. On failure the source is
// as it was, nothing is left at `to`, *err (when given) says why.
bool MoveNoReplace(const std::string& from, const std::string& to, std::string* err = nullptr);

// Copies a regular file or a symbolic link to `to`, which must not exist
// (created exclusively, with the source's permission bits and times), syncs
// it and checks it against the source. On failure nothing is left at `to`.
bool CopyNoReplace(const std::string& from, const std::string& to, std::string* err = nullptr);

}  // namespace platform
