// The figures the daemon is judged against, measured in the same run: the
// same bytes over plain loopback TCP, the same program into a pipe, and
// OpenSSH's sftp-server serving the same file to sftp over a pipe (no ssh).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace woxbench {

struct Content;

// Seconds to move the file from a server that reads it to a client.
double raw_read_file(const std::string& path, const Content& content);
// Seconds to move the bytes to a server that writes them into `target`.
double raw_write_file(const std::string& target, const Content& content);
// Seconds for the bytes to cross one connection, server to client / back.
double raw_download(const Content& content);
double raw_upload(const Content& content);
// Seconds for `head -c N /dev/zero` into a pipe that is read to its end.
double pipe_output(std::uint64_t bytes);

// Whether sftp and sftp-server are installed; why not otherwise.
std::optional<std::string> sftp_missing();
// Seconds for sftp to get `path` (into /dev/null) / put `source` as `target`.
double sftp_get(const std::string& path, std::uint64_t size);
double sftp_put(const std::string& source, const std::string& target, std::uint64_t size);

// Resident memory (KiB) of one idle sftp-server session.
std::uint64_t sftp_server_idle_kib();

}  // namespace woxbench
