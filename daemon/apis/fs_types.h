// The records of the file-system service as they are written to the peer:
// the daemon's greeting, file attributes, directory entries, the detected
// charset and the error value of file-system operations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "apis/exec_types.h"
#include "apis/protocol_path.h"

namespace wox::apis {

struct WoxGreeting {
    std::string wox_id;  // the instance identifier's text
    std::string host_name;
    bool case_sensitivity = true;
    Os os = Os::Linux;
    std::vector<Root> roots;
};

// A flag that is false is left out of the written form.
struct FileAttributes {
    bool is_directory = false;
    bool is_special = false;
    bool is_symlink = false;
    bool is_readonly = false;
    bool is_hidden = false;
    bool case_sensitivity = false;
    std::uint64_t length = 0;
    std::uint64_t last_modified = 0;  // milliseconds since the epoch

    // The attributes of the file `metadata` describes, asked for under `path`
    // (whose last name decides whether it is hidden).
    static FileAttributes from_metadata(const struct stat& metadata, std::string_view path);
};

struct FileInfo {
    std::string name;  // as the OS gave it
    bool is_directory = false;
    std::optional<FileAttributes> attributes;
    std::optional<std::string> content_sha1;  // Base64 text of the digest
};

struct DetectedCharset {
    enum class Kind : std::uint8_t { Binary, Charset, Unknown };

    Kind kind = Kind::Binary;
    std::string charset;  // Charset: its name; Unknown: the one to fall back on

    static DetectedCharset binary() { return {}; }
    static DetectedCharset named(std::string name) { return {Kind::Charset, std::move(name)}; }
    static DetectedCharset unknown(std::string fallback) {
        return {Kind::Unknown, std::move(fallback)};
    }
};

struct IOError {
    enum class Kind : std::uint8_t {
        FileNotFound, PermissionDenied, FileAlreadyExists, FileHashMismatch, Other
    };

    Kind kind = Kind::Other;
    std::string message;      // may hold paths from the OS
    std::string actual_hash;  // FileHashMismatch only: Base64 text of the digest found

    // The variant follows the system error's kind; the message is its text,
    // then ", " and the context when one is given.
    static IOError from_io_error(const util::Error& system_error,
                                 std::optional<std::string_view> context = std::nullopt);
};

std::string_view io_error_kind_name(IOError::Kind kind);

void to_json(Json& out, const WoxGreeting& greeting);
void to_json(Json& out, const FileAttributes& attributes);
void to_json(Json& out, const FileInfo& info);
void to_json(Json& out, const DetectedCharset& charset);
void to_json(Json& out, const IOError& error);

}  // namespace wox::apis
