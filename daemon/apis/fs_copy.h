// The copying and moving methods of the file service: copyFile and moveFile
// under an `OpenMode` for the target, and copyDirectory, which stops between
// entries once its call is abandoned. The work runs as one blocking job per
// call; errors carry a context naming both paths and the mode.
#pragma once

#include <string>

#include "apis/protocol_path.h"
#include "util/error.h"

namespace wox::apis {

// Existing: the target must be there (links followed); New: it must not.
util::Status check_open_mode(const std::string& target, OpenMode mode);

// The blocking work of copyFile and moveFile, with their context texts.
util::Status copy_file_with_mode(const std::string& source, const std::string& target, OpenMode mode);
util::Status move_file_with_mode(const std::string& source, const std::string& target, OpenMode mode);

}  // namespace wox::apis
