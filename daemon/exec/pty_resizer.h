// Changes the window size of a terminal-attached child. It refers to the
// terminal master that the child's output reader owns, without keeping it
// open: once that reader has closed it, resize fails with EBADF.
#pragma once

#include <cstdint>
#include <memory>

#include "exec/error.h"

namespace wox::exec {

struct DescriptorStream;

class PtyResizer {
public:
    explicit PtyResizer(std::weak_ptr<DescriptorStream> master) : master_(std::move(master)) {}

    // ioctl TIOCSWINSZ with rows, cols and no pixel sizes.
    Result<void> resize(std::uint16_t rows, std::uint16_t cols);

private:
    std::weak_ptr<DescriptorStream> master_;
};

}  // namespace wox::exec
