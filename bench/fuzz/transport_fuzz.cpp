// Whole transport frames into the message reader, as the socket's receiving
// task hands them over: the frame, then an envelope's payload. Whatever reads
// must write back to a text that reads to the same message, and every read
// message must have a diagnostic text. The same bytes also go to the frame
// reader as raw client frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

#include <boost/beast/websocket/detail/utf8_checker.hpp>

#include "rpc/frame_reader.h"
#include "rpc/message.h"

namespace {

[[noreturn]] void fail(const char* what, const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", what, text.c_str());
    std::abort();
}

void check_rpc(const wox::rpc::RpcMessage& message) {
    (void)message.debug_text();
    const std::string text = message.to_json();
    auto again = wox::rpc::RpcMessage::from_json(text);
    if (!again) fail("written payload does not read", text + " -- " + again.error().chain_text());
    if (!(*again == message)) fail("payload round trip changed the message", text);
}

// The socket's one-pass reading must read exactly what the two passes read.
void check_one_pass(std::string_view frame) {
    auto one = wox::rpc::TransportMessage::from_frame(frame);
    auto two = wox::rpc::TransportMessage::from_json(frame);
    if (one.ok() != two.ok()) fail("one pass and two passes disagree", std::string(frame));
    if (!two) {
        if (one.error().message() != two.error().message()) fail("one pass fails otherwise", std::string(frame));
        return;
    }
    if (!(*one == *two) || one->debug_text() != two->debug_text()) fail("one pass reads otherwise", std::string(frame));
    auto* a = std::get_if<wox::rpc::Envelope>(&one->value);
    auto* b = std::get_if<wox::rpc::Envelope>(&two->value);
    if (!a || !b) return;
    auto from_one = std::move(*a).read_payload();
    auto from_two = std::move(*b).read_payload();
    if (from_one.ok() != from_two.ok()) fail("one pass reads the payload otherwise", std::string(frame));
    if (from_two ? !(*from_one == *from_two) : from_one.error().message() != from_two.error().message())
        fail("one pass reads the payload otherwise", std::string(frame));
}

// The frame reader against the rules written out plainly: it reads a frame
// exactly when the frame is a whole, final, masked text frame without
// reserved bits, its length in the shortest form, within the limits, and its
// unmasked payload valid UTF-8; it waits for more exactly when such a frame is
// not all there; any other frame it leaves untouched.
void check_frames(std::string bytes) {
    constexpr std::size_t kRoom = 1024;
    constexpr std::uint64_t kLimit = 900;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::string before = bytes.substr(at);
        const auto* b = reinterpret_cast<const unsigned char*>(before.data());
        const std::size_t n = before.size();
        using Kind = wox::rpc::TextFrame::Kind;
        Kind expected = Kind::Other;
        std::string text;
        if (n < 2) {
            expected = Kind::More;
        } else if (b[0] == 0x81 && (b[1] & 0x80)) {
            const unsigned length = b[1] & 0x7F;
            const std::size_t wide = length == 126 ? 2 : length == 127 ? 8 : 0;
            const std::size_t head = 2 + wide + 4;
            if (n < head) {
                expected = Kind::More;
            } else {
                std::uint64_t payload = length;
                if (wide) {
                    payload = 0;
                    for (std::size_t i = 0; i < wide; ++i) payload = payload << 8 | b[2 + i];
                }
                const bool shortest = wide == 0 || (wide == 2 ? payload >= 126 : payload >= 65536);
                if (shortest && payload <= kLimit && head + payload <= kRoom) {
                    if (n < head + payload) {
                        expected = Kind::More;
                    } else {
                        for (std::size_t i = 0; i < payload; ++i)
                            text += static_cast<char>(b[head + i] ^ b[head - 4 + i % 4]);
                        if (boost::beast::websocket::detail::check_utf8(text.data(), text.size())) expected = Kind::Text;
                    }
                }
            }
        }
        const wox::rpc::TextFrame read = wox::rpc::read_text_frame(bytes.data() + at, n, kRoom, kLimit);
        if (read.kind != expected) fail("the frame reader judges a frame otherwise", before);
        if (read.kind != Kind::Text) {
            if (bytes.compare(at, std::string::npos, before) != 0) fail("the frame reader changed a frame it left", before);
            return;
        }
        if (read.text != text || read.text.data() + read.text.size() != bytes.data() + at + read.size)
            fail("the frame reader reads a frame otherwise", before);
        at += read.size;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
    check_frames(std::string(frame));
    check_one_pass(frame);
    auto read = wox::rpc::TransportMessage::from_json(frame);
    if (!read) {
        (void)read.error().chain_text();
        return 0;
    }
    (void)read->debug_text();
    const std::string written = read->to_json();
    auto again = wox::rpc::TransportMessage::from_json(written);
    if (!again) fail("written frame does not read", written + " -- " + again.error().chain_text());
    if (!(*again == *read)) fail("frame round trip changed the message", written);

    if (auto* envelope = std::get_if<wox::rpc::Envelope>(&read->value)) {
        auto payload = std::move(*envelope).read_payload();
        if (payload) check_rpc(*payload);
        else (void)payload.error().chain_text();
    }
    // A payload on its own, as the executor's second pass sees it.
    auto direct = wox::rpc::RpcMessage::from_json(frame);
    if (direct) check_rpc(*direct);
    return 0;
}
