// Reading of the frames a client sends, straight from the received bytes:
// the common frame (a whole message in one masked text frame) is unmasked in
// place and checked here. Every other frame (control frames, fragments,
// binary, faults) is left as it arrived for the WebSocket implementation,
// which answers it as it always does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace wox::rpc {

// The bytes of the frame at the start of a buffer, as its header tells.
struct FrameExtent {
    std::size_t head = 0;       // header with masking key
    std::uint64_t payload = 0;  // as written, not checked
    // The whole frame; a length past any buffer stays past it.
    std::uint64_t total() const { return payload > UINT64_MAX - head ? UINT64_MAX : head + payload; }
};

// Nullopt while the header has not arrived whole.
std::optional<FrameExtent> frame_extent(const char* p, std::size_t n);

struct TextFrame {
    enum class Kind {
        Text,   // `text` is the payload, unmasked in place; the frame takes `size` bytes
        More,   // such a frame, not all of it here yet; it fits in the room given
        Other,  // anything else; the bytes are as they arrived
    };
    Kind kind = Kind::Other;
    std::string_view text;
    std::size_t size = 0;
};

// The frame at the start of [p, p + n): a final text frame, masked, without
// reserved bits, its length in the shortest form and at most `max_payload`,
// whose payload is valid UTF-8 (judged as the WebSocket judges it), and that
// fits in `room` bytes.
TextFrame read_text_frame(char* p, std::size_t n, std::size_t room, std::uint64_t max_payload);

// XORs `n` bytes with the masking key (as it stands in the header), from its
// first byte on; true when every resulting byte is ASCII.
bool unmask_ascii(char* p, std::size_t n, const char key[4]);

}  // namespace wox::rpc
