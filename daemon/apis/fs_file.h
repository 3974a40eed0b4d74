// An open file descriptor owned by one piece of blocking work: opened
// read-only, read in pieces (interrupted reads retried), closed on every
// way out.
#pragma once

#include <cstddef>
#include <span>
#include <utility>
#include <string>

#include <sys/stat.h>

#include "util/error.h"
#include "util/fd.h"

namespace wox::apis {

class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(int fd) noexcept : fd_(fd) {}

    static util::Result<FileHandle> open_read(const std::string& path);

    util::Result<struct stat> metadata() const;
    // Bytes read into `buffer`; 0 at the end of the file.
    util::Result<std::size_t> read_some(std::span<char> buffer) const;

    int fd() const noexcept { return fd_.get(); }

private:
    util::UniqueFd fd_;
};

}  // namespace wox::apis
