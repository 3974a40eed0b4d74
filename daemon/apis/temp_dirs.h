// The daemon-wide set of temporary directories handed out by createTempDir.
// They live until the daemon's shutdown, whatever happens to the client that
// asked for them; `dispose` removes them with everything below.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>

#include "util/error.h"

namespace wox::apis {

class TempDirs {
public:
    TempDirs();

    // A new private directory "orchard-<fresh Uid>" in TMPDIR (or /tmp).
    util::Result<std::string> create_temp_dir();

    // Removes every directory handed out; later calls do nothing. Failures
    // are logged and skipped.
    void dispose();

private:
    std::mutex mutex_;
    std::optional<std::unordered_set<std::string>> dirs_;
};

}  // namespace wox::apis
