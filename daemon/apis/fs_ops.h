// The blocking file-system work behind the file service's metadata and
// directory methods: synchronous system calls, run on the blocking pool.
// Every error carries the method's context text naming the paths, with the
// system error as its innermost cause.
#pragma once

#include <string>
#include <vector>

#include "apis/fs_types.h"
#include "apis/protocol_path.h"
#include "util/error.h"

namespace wox::apis {

// "path: {}" with the path shown as text.
std::string path_context(std::string_view path);

util::Result<FileAttributes> file_attributes(const std::string& path, bool follow_symlinks);

// Entries in the order the system gives them, "." and ".." left out.
util::Result<std::vector<FileInfo>> list_directory(const std::string& path, bool with_attrs);

util::Result<ProtocolPath> canonicalize(const std::string& path);

// A relative link text is taken against the directory holding the link.
util::Result<ProtocolPath> read_symlink(const std::string& path);

// Same device and inode once both are open.
util::Result<bool> same_file(const std::string& source, const std::string& target);

util::Status create_directory_all(const std::string& path);

util::Status set_executable(const std::string& path, bool executable);

// A missing path is no error; a symbolic link is removed, never followed.
util::Status delete_path(const std::string& path, bool recursive);

}  // namespace wox::apis
