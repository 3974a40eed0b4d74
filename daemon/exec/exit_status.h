// How a child ended, as the launcher reports it: the exit code when it exited,
// none when a signal ended it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wox::exec {

struct ExitStatus {
    std::optional<std::int32_t> code;

    bool operator==(const ExitStatus&) const = default;
};

// ExitStatus { code: Some(0) } or ExitStatus { code: None }
std::string debug_form(const ExitStatus& status);

}  // namespace wox::exec
