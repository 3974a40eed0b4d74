// Blocking work over a file's content: its SHA-1 digest and its charset.
// Both read through one fixed buffer, so memory stays flat whatever the
// file's size; errors are the bare system errors (callers add context).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "apis/fs_types.h"
#include "util/charset.h"
#include "util/error.h"

namespace wox::apis {

inline constexpr std::size_t kReadPiece = 8192;
// A FIFO or a device may never end; only this much of one is examined.
inline constexpr std::size_t kSpecialFileCharsetLimit = 1 << 20;

using Sha1Digest = std::array<std::uint8_t, 20>;

util::Result<Sha1Digest> sha1_of_file(const std::string& path);

// The detector's verdict over the file's content (a bounded prefix for a
// file that is not a regular file).
util::Result<util::CharsetVerdict> charset_of_file(const std::string& path);

DetectedCharset to_detected_charset(util::CharsetVerdict verdict);

}  // namespace wox::apis
