// Whole transport frames into the message reader, as the socket's receiving
// task hands them over: the frame, then an envelope's payload. Whatever reads
// must write back to a text that reads to the same message, and every read
// message must have a diagnostic text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string>
#include <string_view>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view frame(reinterpret_cast<const char*>(data), size);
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
