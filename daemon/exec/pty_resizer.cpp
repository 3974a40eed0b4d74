#include "exec/pty_resizer.h"

#include <cerrno>
#include <sys/ioctl.h>

#include "exec/descriptor_stream.h"

namespace wox::exec {

Result<void> PtyResizer::resize(std::uint16_t rows, std::uint16_t cols) {
    auto master = master_.lock();
    if (!master) return Error::sys(EBADF);
    std::lock_guard lock(master->close_mutex);
    if (!master->descriptor.is_open()) return Error::sys(EBADF);
    winsize size{};
    size.ws_row = rows;
    size.ws_col = cols;
    if (::ioctl(master->descriptor.native_handle(), TIOCSWINSZ, &size) != 0) return Error::sys(errno);
    return {};
}

}  // namespace wox::exec
