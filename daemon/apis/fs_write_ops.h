// The blocking work behind createFile and writeFile. A writeFile stream is
// first staged in a private unnamed temporary file; only once it is complete
// is the target locked, checked against the expected digest and rewritten in
// place (same inode, so links and permissions stay); a target that does not
// exist yet takes the staged file itself under its name instead of a copy.
// A stream that breaks off thus never touches the target, and no lock is
// held while waiting on the network.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>

#include "apis/chunk_batch.h"
#include "apis/protocol_path.h"
#include "util/error.h"
#include "util/fd.h"

namespace wox::apis {

inline constexpr std::size_t kHashPiece = 8192;
inline constexpr const char* kHashMismatchText = "File changed on disk";
inline constexpr const char* kExpectedFileMissing = "file not found";

using Digest = std::array<std::uint8_t, 20>;

using OwnedFd = util::UniqueFd;

// Writes all of `bytes` at the descriptor's position: partial writes are
// continued, interrupted ones retried, a write that takes nothing fails.
util::Status write_all(int fd, std::span<const std::uint8_t> bytes);
// The same for a batch of chunks written in order, in as few writes as the
// system allows.
util::Status write_all(int fd, const ChunkBatch& batch);

// SHA-1 of the whole content, read from the start in pieces of kHashPiece.
util::Result<Digest> sha1_of_descriptor(int fd);

// The file a write lands on: for a symbolic link the path its text names (a
// relative text taken against the link's directory), otherwise the path.
std::string write_target(const std::string& path);

// createFile's open: write-only, created exclusively, 0666 before the umask.
util::Result<OwnedFd> create_exclusive(const std::string& path);

// Private (0600), exclusive and already without a name, so it vanishes with
// its descriptor on every path: beside the target where possible, else in
// the temporary directory.
util::Result<OwnedFd> create_staging_file(const std::string& target);

// For a target that does not exist yet: a nameless file beside it, made as
// the target's own creation would make it (0666 before the umask or the
// directory's default ACL), that link_into_place can later give the
// target's name. Fails where the directory does not allow it.
util::Result<OwnedFd> create_linkable_staging_file(const std::string& target);

// Gives the complete staged file the target's name, locked before anyone
// can open it by that name; true when done (the lock is then held). False,
// with nothing changed, where that cannot be done (the name is taken by
// now, no /proc, another file system): the caller then copies.
bool link_into_place(int staged_fd, const std::string& target);

// writeFile's checks before anything is received. They touch nothing: a
// missing target of a Create or New write is only created when the content
// is in. An error value here is the outcome; a present descriptor is the
// target already open.
struct EarlyCheck {
    std::optional<std::string> file_not_found;  // expected hash on a missing target
    OwnedFd opened;
};
util::Result<EarlyCheck> check_before_receiving(const std::string& target, OpenMode mode, bool has_expected_hash);

// Opens the target for the write under the mode (read and write, 0666 before
// the umask, neither truncated nor appended).
util::Result<OwnedFd> open_target(const std::string& target, OpenMode mode);

// The exclusive whole-file lock without waiting: true when taken.
util::Result<bool> try_lock_exclusive(int fd);
util::Status unlock(int fd);

// With the lock held: checks the expected digest, then replaces the content
// with the staged bytes and gives the new digest: `staged_digest` when the
// staged bytes were hashed as they were written, else the digest of the
// bytes as they are copied.
struct HashMismatch {
    Digest actual;
};
using Replacement = std::variant<Digest, HashMismatch>;
util::Result<Replacement> replace_content(int target_fd, int staged_fd, const std::string& target,
                                          const std::optional<std::span<const std::uint8_t>>& expected_hash,
                                          const std::optional<Digest>& staged_digest = std::nullopt);

}  // namespace wox::apis
