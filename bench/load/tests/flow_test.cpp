// 64 MiB through every byte path of a started woxdaemon (file reading and
// writing, a program's output, the TCP service both ways) with a credit
// window of 1 and of 4 items and with a slow consumer: every byte arrives in
// order (the CRC of what arrived), no item comes past the credit, and the
// daemon's memory grows with the credit, not with the size of what it moves.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_process.h"
#include "daemon_runs.h"
#include "peer.h"

namespace woxbench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kSize = 64ull << 20;
// Far below the 64 MiB moved (88 MiB as Base64), far above what the credit
// and the daemon's block buffers hold.
constexpr std::uint64_t kGrowthLimitKib = 24 * 1024;

enum class Path { ReadFile, WriteFile, ExecOutput, TcpDownload, TcpUpload };

struct Case {
    const char* name;
    Path path;
    Flow flow;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

constexpr Flow kWindow1{1, 1, 0us, 1};
constexpr Flow kWindow4{4, 1, 0us, 1};
// A consumer that stops for 2 ms every 256 items (every 16 KiB read, for
// the TCP server of an upload), on top of a small window.
constexpr Flow kSlow{4, 1, 2000us, 256};

const Case kCases[] = {
    {"ReadFileWindow1", Path::ReadFile, kWindow1},
    {"ReadFileWindow4", Path::ReadFile, kWindow4},
    {"ReadFileSlowConsumer", Path::ReadFile, kSlow},
    {"WriteFile", Path::WriteFile, {}},
    {"ExecOutputWindow1", Path::ExecOutput, kWindow1},
    {"ExecOutputWindow4", Path::ExecOutput, kWindow4},
    {"ExecOutputSlowConsumer", Path::ExecOutput, kSlow},
    {"TcpDownloadWindow1", Path::TcpDownload, kWindow1},
    {"TcpDownloadWindow4", Path::TcpDownload, kWindow4},
    {"TcpDownloadSlowConsumer", Path::TcpDownload, kSlow},
    {"TcpUploadSlowServer", Path::TcpUpload, {100, 10, 200us, 1}},
};

class Flows : public ::testing::TestWithParam<Case> {
protected:
    static void SetUpTestSuite() {
        const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : nullptr;
        std::string pattern = (base ? std::string(base) : fs::temp_directory_path().string()) + "/woxflow-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        data_ = make_bytes(kSize);
        content_ = content_of(data_);
        std::ofstream(dir_ + "/source.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(data_.data()), static_cast<std::streamsize>(data_.size()));
        daemon_ = std::make_unique<DaemonProcess>(WOXDAEMON_BINARY, dir_ + "/woxdaemon.log");
        // Its lanes come with the first connection.
        { Peer warm(daemon_->port(), daemon_->instance()); }
        baseline_kib_ = resident_kib(daemon_->pid());
    }

    static void TearDownTestSuite() {
        daemon_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        data_.clear();
    }

    static std::string dir_;
    static std::vector<std::uint8_t> data_;
    static Content content_;
    static std::unique_ptr<DaemonProcess> daemon_;
    static std::uint64_t baseline_kib_;
};

std::string Flows::dir_;
std::vector<std::uint8_t> Flows::data_;
Content Flows::content_;
std::unique_ptr<DaemonProcess> Flows::daemon_;
std::uint64_t Flows::baseline_kib_ = 0;

TEST_P(Flows, EveryByteArrivesInOrderWithMemoryBoundedByTheCredit) {
    const Case& c = GetParam();
    Outcome outcome;
    try {
        Peer peer(daemon_->port(), daemon_->instance());
        switch (c.path) {
            case Path::ReadFile: outcome = daemon_read_file(peer, dir_ + "/source.bin", content_, c.flow); break;
            case Path::WriteFile: {
                const std::string target = dir_ + "/written.bin";
                outcome = daemon_write_file(peer, target, content_);
                std::ifstream in(target, std::ios::binary);
                std::vector<char> back((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                EXPECT_EQ(back.size(), data_.size());
                EXPECT_TRUE(back.size() == data_.size() && std::memcmp(back.data(), data_.data(), back.size()) == 0);
                break;
            }
            case Path::ExecOutput: outcome = daemon_exec_cat(peer, dir_ + "/source.bin", content_, c.flow); break;
            case Path::TcpDownload: outcome = daemon_tcp_download(peer, content_, c.flow); break;
            case Path::TcpUpload: outcome = daemon_tcp_upload(peer, content_, c.flow); break;
        }
    } catch (const std::exception& e) {
        FAIL() << e.what() << "\n" << daemon_->output_tail();
    }
    EXPECT_FALSE(outcome.unavailable) << *outcome.unavailable;
    const std::uint64_t peak = peak_resident_kib(daemon_->pid());
    EXPECT_LT(peak - baseline_kib_, kGrowthLimitKib) << "peak " << peak << " KiB, at the start " << baseline_kib_;
    RecordProperty("daemon_growth_kib", std::to_string(peak - baseline_kib_));
    EXPECT_TRUE(daemon_->running());
}

INSTANTIATE_TEST_SUITE_P(Paths, Flows, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace woxbench
