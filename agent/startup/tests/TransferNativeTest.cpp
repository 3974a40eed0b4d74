// The writeTables native through a fake JNI function table: a whole
// transfer ends with -1 and advances the stamp; a failure while writing or
// sending sends nothing, leaves no spill file and no lock, and raises the
// RuntimeException.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "agent/db/tests/DBTestSupport.h"
#include "db/EventTable.h"
#include "db/PlayerEventAdding.h"
#include "startup/CallbackNatives.h"
#include "startup/Options.h"

namespace kpxtest {
namespace {

std::string ourThrown;
jint ourStampCount = 0;
jint ourStamps[32];

jboolean JNICALL fakeExceptionCheck(JNIEnv*) { return JNI_FALSE; }
jthrowable JNICALL fakeExceptionOccurred(JNIEnv*) { return nullptr; }
void JNICALL fakeExceptionClear(JNIEnv*) {}
jclass JNICALL fakeFindClass(JNIEnv*, const char*) { return reinterpret_cast<jclass>(0x10); }
jobject JNICALL fakeNewGlobalRef(JNIEnv*, jobject object) { return object; }
void JNICALL fakeDeleteLocalRef(JNIEnv*, jobject) {}
jint JNICALL fakeThrowNew(JNIEnv*, jclass, const char* message) {
  ourThrown = message;
  return 0;
}
jsize JNICALL fakeGetArrayLength(JNIEnv*, jarray) { return ourStampCount; }
void JNICALL fakeGetIntArrayRegion(JNIEnv*, jintArray, jsize start, jsize length, jint* out) {
  for (jsize i = 0; i < length; i++) out[i] = ourStamps[start + i];
}

std::string readAvailable(int fd) {
  std::string out;
  char buffer[65536];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

class TransferNativeTest : public DBTest {
 protected:
  void SetUp() override {
    DBTest::SetUp();
    myFunctions = {};
    myFunctions.ExceptionCheck = fakeExceptionCheck;
    myFunctions.ExceptionOccurred = fakeExceptionOccurred;
    myFunctions.ExceptionClear = fakeExceptionClear;
    myFunctions.FindClass = fakeFindClass;
    myFunctions.NewGlobalRef = fakeNewGlobalRef;
    myFunctions.DeleteLocalRef = fakeDeleteLocalRef;
    myFunctions.ThrowNew = fakeThrowNew;
    myFunctions.GetArrayLength = fakeGetArrayLength;
    myFunctions.GetIntArrayRegion = fakeGetIntArrayRegion;
    myEnv.functions = &myFunctions;
    ourThrown.clear();
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, myFds), 0);
    mySavedTmpDir = ourOptions.tmpDir;
    ourOptions.tmpDir = logDirectory().c_str();
  }

  void TearDown() override {
    close(myFds[0]);
    if (myFds[1] >= 0) close(myFds[1]);
    ourOptions.tmpDir = mySavedTmpDir;
    ourOptions.internalOptions.clear();
    EventMap::reset();
    PlayerEventAdding::reset();
    DBTest::TearDown();
  }

  void transfer(int flags, int stamp, int stampCount = TABLE_COUNT) {
    ourStampCount = stampCount;
    for (jint& s : ourStamps) s = stamp;
    Java_com_tessaro_runtime_Callback_writeTables(&myEnv, nullptr, myFds[0], flags,
                                                  reinterpret_cast<jintArray>(0x20));
  }

  std::string received() { return readAvailable(myFds[1]); }

  bool spillFileExists() {
    std::string path = logDirectory() + "/kpxtmp" + std::to_string(getpid()) + "_request_buf";
    return access(path.c_str(), F_OK) == 0;
  }

  int myFds[2] = {-1, -1};

 private:
  JNINativeInterface_ myFunctions;
  JNIEnv myEnv;
  XStringImpl<char> mySavedTmpDir;
};

const char* const ASSERTION_TEXT = "assertion failed in native code; see agent log for detail";

TEST_F(TransferNativeTest, WholeTransferEndsWithMinusOneAndAdvancesTheStamp) {
  transfer(0x1001, 0);
  std::string bytes = received();
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\0\0\0\0", 4));
  EXPECT_EQ(bytes.substr(bytes.size() - 4), "\xFF\xFF\xFF\xFF");
  EXPECT_NE(bytes.find(std::string("\x0C\0\0\0", 4)), std::string::npos);
  EXPECT_EQ(ourThrown, "");
  EXPECT_EQ(db()->currentStamp, 2);
}

TEST_F(TransferNativeTest, NoTableSelectedSendsOnlyTheEnd) {
  transfer(1 << 20, 0);
  EXPECT_EQ(received(), "\xFF\xFF\xFF\xFF");
  // A short stamp array reads as zeros beyond its end.
  transfer(1 << TABLE_CPU_PROFILING, 5, 2);
  EXPECT_EQ(received(), std::string("\x05\0\0\0\0\0\0\0\xFF\xFF\xFF\xFF", 12));
}

// A failure in the middle of the tables used to leave a stream without its
// end on the socket, which the reader took for a whole transfer.
TEST_F(TransferNativeTest, FailureWhileWritingSendsNothing) {
  ourOptions.internalOptions.push(XStringImpl<char>("_request_buf_size=64"));
  TelemetryRecord& sample = db()->teleTable->appendSample(1);
  sample.values.clear();
  for (int i = 0; i < 10; i++) sample.values.push(i);
  std::string log = logAppendedBy([&] { transfer((1 << TABLE_STRING) | (1 << TABLE_TELE), 0); });
  EXPECT_NE(log.find("DB:861"), std::string::npos) << log;
  EXPECT_EQ(ourThrown, ASSERTION_TEXT);
  EXPECT_EQ(received(), "");
  EXPECT_FALSE(spillFileExists());
  EXPECT_EQ(db()->currentStamp, 1);
  std::thread other([] { LockHolder lock(&ourLock, "other thread"); });
  other.join();
  // The next transfer of sound tables goes through.
  ourThrown.clear();
  transfer(1 << TABLE_STRING, 0);
  EXPECT_EQ(ourThrown, "");
  EXPECT_GT(received().size(), 64u);
  EXPECT_FALSE(spillFileExists());
}

TEST_F(TransferNativeTest, FailedSendRaises) {
  close(myFds[1]);
  myFds[1] = -1;
  transfer(1 << TABLE_STRING, 0);
  EXPECT_EQ(ourThrown, ASSERTION_TEXT);
  EXPECT_FALSE(spillFileExists());
}

TEST_F(TransferNativeTest, WithoutDatabase) {
  DB* saved = ourDB;
  ourDB = nullptr;
  transfer(1, 0);
  ourDB = saved;
  EXPECT_EQ(ourThrown, "must run with the profiler agent");
  EXPECT_EQ(received(), "");
}

}  // namespace
}  // namespace kpxtest
