// The daemon's hottest path: one 8 KiB chunk of a byte stream as a
// `stream_data` envelope, written (encode, message text, envelope text) and
// read (envelope, payload, decode). Throughput is in chunk bytes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "rpc/base64.h"
#include "rpc/message.h"

namespace {

using namespace wox::rpc;

constexpr std::size_t kChunk = 8192;

std::vector<std::uint8_t> sample_chunk() {
    std::vector<std::uint8_t> bytes(kChunk);
    std::uint32_t x = 12345;
    for (auto& b : bytes) {
        x = x * 1103515245 + 12345;
        b = static_cast<std::uint8_t>(x >> 16);
    }
    return bytes;
}

const Uid kDaemon = Uid::generate();
const Uid kPeer = Uid::generate();
const Uid kStream = Uid::generate();

std::string write_frame(const Base64& chunk) {
    return make_envelope(kDaemon, kPeer, StreamData{kStream, Json(chunk)}).to_json();
}

void BM_WriteStreamDataEnvelope(benchmark::State& state) {
    const Base64 chunk(sample_chunk());
    for (auto _ : state) {
        std::string frame = write_frame(chunk);
        benchmark::DoNotOptimize(frame.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_WriteStreamDataEnvelope);

void BM_ReadStreamDataEnvelope(benchmark::State& state) {
    const std::string frame = write_frame(Base64(sample_chunk()));
    for (auto _ : state) {
        auto message = TransportMessage::from_json(frame);
        auto rpc = std::move(std::get<Envelope>(message->value)).read_payload();
        auto chunk = Base64::deserialize(std::get<StreamData>(rpc->value).data);
        benchmark::DoNotOptimize(chunk->as_bytes().data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_ReadStreamDataEnvelope);

// The codec alone, to see its share of the two paths.
void BM_EncodeBase64(benchmark::State& state) {
    const auto bytes = sample_chunk();
    for (auto _ : state) {
        std::string text = encode_base64(bytes);
        benchmark::DoNotOptimize(text.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_EncodeBase64);

void BM_DecodeBase64(benchmark::State& state) {
    const std::string text = encode_base64(sample_chunk());
    for (auto _ : state) {
        auto bytes = decode_base64(text);
        benchmark::DoNotOptimize(bytes->data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kChunk));
}
BENCHMARK(BM_DecodeBase64);

}  // namespace
