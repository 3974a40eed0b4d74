// The table transfer and the event-row queue, each next to a peer measured
// in the same run:
// - 10^6 changed records written by the transfer's writer (request buffer,
//   spill file) and sent through a socketpair, against one plain send of
//   the same bytes, the best of 7 alternating rounds each; the peak memory
//   the transfer adds is printed next to the request buffer's size;
// - an idle transfer of the method table holding 10^5 methods, against a
//   walk of every index of the table's 10,486,016-index capacity, which
//   also checks that both write the same bytes;
// - queued row operations per second from 1 and from 8 threads.
// Not run by ctest: ./build/transfer_bench
#include <jvmti.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu/ThreadInfo.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/PlayerEventAdding.h"
#include "db/StringPool.h"
#include "db/XMethod.h"
#include "foundation/FileBackedSocketWriter.h"
#include "foundation/LockHolder.h"
#include "foundation/XLock.h"
#include "memory/Progress.h"
#include "startup/AgentGlobals.h"
#include "startup/Options.h"

namespace {

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

long statusKb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
  }
  return -1;
}

// Reads the socket until its writer side closes; returns the byte count.
long drain(int fd) {
  static char buffer[1 << 16];
  long total = 0;
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n <= 0) return total;
    total += n;
  }
}

// Runs `send` with a socketpair whose other end is drained by a thread;
// the seconds `send` took until the reader had everything, and the bytes.
template <class Send>
double timedSend(Send send, long* bytes) {
  int fds[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
  long received = 0;
  std::thread reader([&] { received = drain(fds[1]); });
  auto start = std::chrono::steady_clock::now();
  send(fds[0]);
  close(fds[0]);
  reader.join();
  double elapsed = seconds(start);
  close(fds[1]);
  *bytes = received;
  return elapsed;
}

void changedRecords(const char* requestBufferOption) {
  const int records = 1000000;
  if (requestBufferOption != nullptr) ourOptions.internalOptions.push(XStringImpl<char>(requestBufferOption));
  for (int i = 1; i <= records; i++) *ourDB->codePointTable->getRecord(i, true) = {ourDB->currentStamp, i, i & 2047};
  long agentBytes = 0;
  long peakAddedKb = 0;
  int bufferBytes = 0;
  double agent = 1e9;
  auto agentRound = [&] {
    std::ofstream("/proc/self/clear_refs") << "5";
    long before = statusKb("VmRSS:");
    agent = std::min(agent, timedSend(
                                [&](int socket) {
                                  FileBackedSocketWriter writer(socket);
                                  bufferBytes = writer.bufferSize;
                                  Progress progress;
                                  LockHolder lock(&ourLock, "bench");
                                  ourDB->codePointTable->writeTable(writer, 0, 0, 0, &progress);
                                  writer.sendToSocket();
                                },
                                &agentBytes));
    peakAddedKb = std::max(peakAddedKb, statusKb("VmHWM:") - before);
  };
  double peer = 1e9;
  long peerBytes = 0;
  std::string plain;
  auto plainRound = [&] {
    peer = std::min(peer, timedSend(
                              [&](int socket) {
                                size_t done = 0;
                                while (done < plain.size()) {
                                  ssize_t n = send(socket, plain.data() + done, plain.size() - done, MSG_NOSIGNAL);
                                  if (n <= 0) break;
                                  done += static_cast<size_t>(n);
                                }
                              },
                              &peerBytes));
  };
  // The best of each, in alternating rounds, so that a slow spell of the
  // machine falls on both; the first round sizes the plain send.
  const int rounds = 7;
  agentRound();
  plain.assign(static_cast<size_t>(agentBytes), 'x');
  for (int round = 1; round < rounds; round++) {
    plainRound();
    agentRound();
  }
  plainRound();
  std::printf("transfer of %d changed records, request buffer %d KiB%s: %ld bytes in %.1f ms (%.0f MB/s); plain "
              "send of the same bytes %.1f ms\n",
              records, bufferBytes / 1024, agentBytes > bufferBytes ? " (spilled)" : "", agentBytes, agent * 1e3,
              agentBytes / agent / 1e6, peer * 1e3);
  std::printf("  ratio transfer / plain send throughput: %.2f (bar: >= 0.5)\n", peer / agent);
  std::printf("  peak memory added by the transfer: %ld KiB\n", peakAddedKb);
  ourDB->codePointTable->clearTable();
  ourOptions.internalOptions.clear();
}

// Every index of the capacity, as a walk without chunk skipping would.
void writeMethodsByIndex(AbstractWriter& writer, int since) {
  MethodTable* table = ourDB->methodTable;
  int n = 0;
  for (int i = 0; i < table->store.capacity; i++) {
    MethodRecord* r = table->store.getPtr(i, false);
    if (r != nullptr && x_abs(r->stamp) > since) n++;
  }
  writer.writeInt(n);
  for (int i = 0; i < table->store.capacity; i++) {
    MethodRecord* r = table->store.getPtr(i, false);
    if (r == nullptr || x_abs(r->stamp) <= since) continue;
    writer.writeInt(i);
    writer.writeInt(r->stamp);
    if (r->stamp > 0) writeRecordBody(writer, *r);
  }
}

class MemoryWriter : public AbstractWriter {
 public:
  MemoryWriter() : AbstractWriter(1 << 16, LITTLE_ENDIAN_ORDER, true) {}
  ~MemoryWriter() override { flush(); }
  void flush() override {
    bytes.append(reinterpret_cast<const char*>(buffer), static_cast<size_t>(used));
    used = 0;
  }
  std::string bytes;
};

void idleTransfer() {
  LockHolder lock(&ourLock, "bench");
  for (int i = 0; i < 100000; i++) {
    std::string name = "method" + std::to_string(i);
    XMethod::getByName(XStringImpl<char>("com.example.Bench"), XStringImpl<char>(name.c_str()),
                       XStringImpl<char>("()"), XStringImpl<char>("void"), XStringImpl<char>("Bench.java"), false);
  }
  MemoryWriter ours;
  MemoryWriter naive;
  Progress progress;
  ourDB->methodTable->writeTable(ours, 0, 0, 0, &progress);
  writeMethodsByIndex(naive, 0);
  ours.flush();
  naive.flush();
  int since = ourDB->currentStamp;
  const int rounds = 200;
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < rounds; i++) {
    MemoryWriter idle;
    ourDB->methodTable->writeTable(idle, since, 0, 0, &progress);
  }
  double agent = seconds(start) / rounds;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; i++) {
    MemoryWriter idle;
    writeMethodsByIndex(idle, since);
  }
  double peer = seconds(start) / 5;
  std::printf("idle transfer of the method table with 100000 methods: %.3f ms (bar: < 1 ms); walk of all %d "
              "indices %.3f ms; ratio %.1f; same bytes: %s (%zu)\n",
              agent * 1e3, ourDB->methodTable->store.capacity, peer * 1e3, peer / agent,
              ours.bytes == naive.bytes ? "yes" : "NO", ours.bytes.size());
}

thread_local ThreadInfo* tCurrent = nullptr;

jvmtiError JNICALL fakeGetPhase(jvmtiEnv*, jvmtiPhase* phase) {
  *phase = JVMTI_PHASE_LIVE;
  return JVMTI_ERROR_NONE;
}

jvmtiError JNICALL fakeGetThreadLocalStorage(jvmtiEnv*, jthread, void** data) {
  *data = tCurrent;
  return JVMTI_ERROR_NONE;
}

void queuedRowOperations() {
  static jvmtiInterface_1_ functions = {};
  functions.GetPhase = fakeGetPhase;
  functions.GetThreadLocalStorage = fakeGetThreadLocalStorage;
  static _jvmtiEnv env;
  env.functions = &functions;
  ourJVMTI = &env;
  int table;
  {
    LockHolder lock(&ourLock, "bench");
    table = ourDB->createEventTableByDescription(XStringImpl<char>("Bench\n3\nuptime_ns\n1\nuptime_ns.end\n1\nn\n0\n"));
  }
  for (int threads : {1, 8}) {
    const int perThread = 400000;
    std::vector<ThreadInfo*> infos;
    {
      LockHolder lock(&ourLock, "bench");
      for (int t = 0; t < threads; t++) {
        infos.push_back(new ThreadInfo(XStringImpl<char>("bench"), XStringImpl<char>(), 1, 1, nullptr, false));
        infos.back()->onThreadStart(lock);
      }
    }
    std::vector<std::thread> workers;
    auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        tCurrent = infos[t];
        // Four operations per row: create, set, close, delete.
        for (int i = 0; i < perThread / 4; i++) {
          int id = PlayerEventAdding::createTableRow(nullptr, table);
          PlayerEventAdding::setInt32Column(nullptr, table, id, 2, i);
          PlayerEventAdding::closeTableRow(nullptr, table, id, false, nullptr);
          PlayerEventAdding::deleteTableRow(nullptr, table, id);
        }
        LockHolder lock(&ourLock, "bench");
        tCurrent->playEvents(lock);
      });
    }
    for (std::thread& w : workers) w.join();
    double elapsed = seconds(start);
    std::printf("queued row operations, %d thread%s: %.2f million/s (played included)\n", threads,
                threads == 1 ? "" : "s", threads * static_cast<double>(perThread) / elapsed / 1e6);
    LockHolder lock(&ourLock, "bench");
    for (ThreadInfo* info : infos) {
      info->onThreadEnd(lock);
      delete info;
    }
  }
  ourJVMTI = nullptr;
}

}  // namespace

int main() {
  Logger::ourQuiet = true;
  DB::createAndInitializeDB(3600);
  changedRecords(nullptr);
  changedRecords("_request_buf_size=33554432");
  idleTransfer();
  queuedRowOperations();
  return 0;
}
