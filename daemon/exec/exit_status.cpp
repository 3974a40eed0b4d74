#include "exec/exit_status.h"

#include <fmt/format.h>

namespace wox::exec {

std::string debug_form(const ExitStatus& status) {
    if (status.code) return fmt::format("ExitStatus {{ code: Some({}) }}", *status.code);
    return "ExitStatus { code: None }";
}

}  // namespace wox::exec
