// The decoded chunks of an incoming stream, kept as they came until one
// gathered write takes them in place: no copy into a block of their own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <climits>
#include <sys/uio.h>

#include "rpc/base64.h"

namespace wox::apis {

struct ChunkBatch {
    std::vector<rpc::Base64> chunks;
    std::size_t bytes = 0;

    bool empty() const noexcept { return bytes == 0; }
    void add(rpc::Base64 chunk) {
        bytes += chunk.size();
        chunks.push_back(std::move(chunk));
    }
    void clear() {
        chunks.clear();
        bytes = 0;
    }
    // The bytes from `offset` on, at most `most` pieces of them.
    std::vector<std::span<const std::uint8_t>> pieces_from(std::size_t offset, std::size_t most = SIZE_MAX) const {
        std::vector<std::span<const std::uint8_t>> out;
        out.reserve(std::min(chunks.size(), most));
        for (const auto& chunk : chunks) {
            if (out.size() == most) break;
            auto piece = chunk.as_bytes();
            if (offset >= piece.size()) {
                offset -= piece.size();
                continue;
            }
            out.push_back(piece.subspan(offset));
            offset = 0;
        }
        return out;
    }
    // The bytes from `offset` on for one gathered system call, which takes
    // at most IOV_MAX pieces: small chunks may need several calls.
    std::vector<iovec> iovecs_from(std::size_t offset) const {
        std::vector<iovec> out;
        for (auto piece : pieces_from(offset, IOV_MAX))
            out.push_back({const_cast<std::uint8_t*>(piece.data()), piece.size()});
        return out;
    }
};

}  // namespace wox::apis
