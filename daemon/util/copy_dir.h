// Copies on the daemon's machine: the whole-file copy (content, then the
// source's permission bits) and the recursive directory copy behind the file
// service. Both are synchronous and meant for the blocking pool; the tree copy
// stops between entries once its lifetime has ended.
#pragma once

#include <string>

#include "util/error.h"
#include "util/lifetime.h"

namespace wox::util {

inline constexpr const char* kNotRegularSource =
    "the source path is neither a regular file nor a symlink to a regular file";
inline constexpr const char* kSameFileCopy = "the source and the target are the same file";
inline constexpr const char* kCopyIntoItself = "cannot copy a directory into itself";
inline constexpr const char* kCopyLoop = "a symbolic link leads back to a directory being copied";

// Copies the regular file that `source` is or leads to onto `target`
// (created when missing, else emptied first) and gives the target the
// source's permission bits. A target that is the source file itself (same
// device and inode) is refused before anything is written. Errors carry no
// context.
Status copy_file(const std::string& source, const std::string& target);

// Copies the tree under the directory `source` to the new directory `target`,
// following symbolic links. Each directory gets its permission bits once its
// contents are in, so read-only trees copy. A target inside the source and a
// link back into a directory being copied are refused. The first error ends
// the copy (what was copied stays); an ended lifetime ends it with success.
Status copy_directory(const std::string& source, const std::string& target, const Lifetime& lifetime);

}  // namespace wox::util
