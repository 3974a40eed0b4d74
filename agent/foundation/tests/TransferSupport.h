// Test support for the writers, the socket sender and the mapper: internal
// options set for one test, a private directory, and the far end of a socket
// pair read to its end by a thread of its own.
#pragma once

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "startup/Options.h"

namespace kpxtest {

// The given internal options and temporary directory for as long as it lives.
class OptionsScope {
 public:
  explicit OptionsScope(std::initializer_list<const char*> internal, const std::string& tmpDir = "") {
    savedTmpDir_ = ourOptions.tmpDir;
    ourOptions.internalOptions.clear();
    for (const char* item : internal) ourOptions.internalOptions.push(XStringImpl<char>(item));
    ourOptions.tmpDir = tmpDir.c_str();
  }
  ~OptionsScope() {
    ourOptions.internalOptions.clear();
    ourOptions.tmpDir = savedTmpDir_;
  }

 private:
  XStringImpl<char> savedTmpDir_;
};

// A fresh directory, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/kpxwritertestXXXXXX";
    EXPECT_NE(mkdtemp(pattern), nullptr);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Names of the entries, sorted.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(path_)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

 private:
  std::string path_;
};

// The kinds of connection a transfer may go through.
enum class Connection { LOCAL, TCP };

inline const char* connectionName(Connection kind) { return kind == Connection::LOCAL ? "local" : "tcp"; }

// near() is written by the code under test; the thread reads far() until the
// near end is closed. LOCAL is a socket pair, TCP a loopback connection.
// With `pauseAt`, the reader stops after that many bytes until resume(), or
// ten seconds.
class SocketPair {
 public:
  explicit SocketPair(Connection kind = Connection::LOCAL, long pauseAt = -1) {
    if (kind == Connection::LOCAL) {
      EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    } else {
      connectLoopback();
    }
    reader_ = std::thread([this, pauseAt] {
      char chunk[65536];
      for (;;) {
        size_t want = sizeof(chunk);
        long before = static_cast<long>(received_.size());
        if (pauseAt >= 0 && before < pauseAt && pauseAt - before < static_cast<long>(want)) {
          want = static_cast<size_t>(pauseAt - before);
        }
        if (pauseAt >= 0 && before == pauseAt) {
          std::unique_lock<std::mutex> lock(mutex_);
          resumed_.wait_for(lock, std::chrono::seconds(10), [this] { return resume_; });
        }
        ssize_t n = read(fds_[1], chunk, want);
        if (n <= 0) break;
        received_.append(chunk, static_cast<size_t>(n));
      }
    });
  }
  void resume() {
    std::lock_guard<std::mutex> lock(mutex_);
    resume_ = true;
    resumed_.notify_all();
  }
  ~SocketPair() {
    closeNear();
    if (reader_.joinable()) reader_.join();
    close(fds_[1]);
  }
  int near() const { return fds_[0]; }
  void closeNear() {
    if (fds_[0] != -1) close(fds_[0]);
    fds_[0] = -1;
  }
  // Everything that arrived, once the near end is closed.
  const std::string& received() {
    closeNear();
    if (reader_.joinable()) reader_.join();
    return received_;
  }

 private:
  void connectLoopback() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
    fds_[0] = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(fds_[0], reinterpret_cast<sockaddr*>(&address), length), 0);
    fds_[1] = accept(listener, nullptr, nullptr);
    EXPECT_NE(fds_[1], -1);
    close(listener);
  }

  int fds_[2] = {-1, -1};
  std::mutex mutex_;
  std::condition_variable resumed_;
  bool resume_ = false;
  std::thread reader_;
  std::string received_;
};

// A socket's send buffer as the kernel reports it.
inline int sendBufferOf(int fd) {
  int size = -1;
  socklen_t length = sizeof(size);
  EXPECT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, &length), 0);
  return size;
}

inline std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace kpxtest
