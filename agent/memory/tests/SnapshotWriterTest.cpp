// Record framing (lengths patched in place, 0xFFFFFFFF beyond the limit,
// one record at a time), the first write error kept, and the file header
// with its named values and event-table descriptions.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "agent/db/tests/DBTestSupport.h"
#include "agent/memory/tests/SnapshotReader.h"
#include "db/EventTable.h"
#include "foundation/SnapshotWriter.h"
#include "memory/SnapshotHeader.h"

namespace kpxtest {
namespace {

std::string scratchFile(const char* name) {
  static std::string directory = [] {
    char pattern[] = "/tmp/kpx-memory-test-XXXXXX";
    return std::string(mkdtemp(pattern));
  }();
  return directory + "/" + name;
}

std::string contentOf(const std::string& path) {
  std::string bytes;
  int fd = open(path.c_str(), O_RDONLY);
  char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) bytes.append(buffer, static_cast<size_t>(n));
  close(fd);
  return bytes;
}

TEST(SnapshotWriterTest, RecordsGetTheirBodyLengthPatchedIn) {
  std::string path = scratchFile("framing");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  {
    SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
    writer.beginTag(0x25);
    writer.writeInt(7);
    writer.writeLong(8);
    writer.endTag();
    writer.beginTag(0x2C);
    writer.endTag();
    writer.beginTag(0x1C);
    for (int i = 0; i < 300000; i++) writer.writeInt(i);  // beyond one buffer
    writer.endTag();
    EXPECT_EQ(std::string(writer.errorText.text), "");
  }
  close(fd);
  std::string bytes = contentOf(path);
  ASSERT_EQ(bytes.size(), 9u + 12 + 9 + 9 + 1200000);
  ByteCursor in(bytes, 0, bytes.size());
  EXPECT_EQ(in.readByte(), 0x25);
  EXPECT_EQ(in.readInt(), 0);
  EXPECT_EQ(in.readInt(), 12);
  EXPECT_EQ(in.readInt(), 7);
  EXPECT_EQ(in.readLong(), 8);
  EXPECT_EQ(in.readByte(), 0x2C);
  EXPECT_EQ(in.readInt(), 0);
  EXPECT_EQ(in.readInt(), 0);
  EXPECT_EQ(in.readByte(), 0x1C);
  EXPECT_EQ(in.readInt(), 0);
  EXPECT_EQ(in.readInt(), 1200000);
  EXPECT_EQ(in.readInt(), 0);
}

TEST(SnapshotWriterTest, ABodyBeyondTheLimitGetsTheLengthAllOnes) {
  std::string path = scratchFile("huge");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  {
    SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
    writer.beginTag(0x1C);
    writer.seekTo(9 + 0xFFFFFFFFL);  // a sparse file: the body reaches 0xFFFFFFFF bytes
    writer.writeByte(1);
    writer.endTag();
  }
  close(fd);
  int in = open(path.c_str(), O_RDONLY);
  unsigned char length[4];
  ASSERT_EQ(pread(in, length, 4, 5), 4);
  close(in);
  EXPECT_EQ(length[0] & length[1] & length[2] & length[3], 0xFF);
  unlink(path.c_str());
}

TEST(SnapshotWriterTest, OneRecordAtATime) {
  int fd = open("/dev/null", O_WRONLY);
  SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
  EXPECT_AGENT_FAILURE(writer.endTag(), "assertion failed");
  writer.beginTag(1);
  EXPECT_AGENT_FAILURE(writer.beginTag(2), "assertion failed");
  close(fd);
}

TEST(SnapshotWriterTest, TheFirstWriteErrorIsKeptAndWritingGoesOn) {
  int fd = open("/dev/full", O_WRONLY);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
  writer.writeInt(1);
  writer.flush();
  writer.writeInt(2);
  writer.flush();
  EXPECT_EQ(std::string(writer.errorText.text), "No space left on device");
  close(fd);
}

class SnapshotHeaderTest : public DBTest {};

TEST_F(SnapshotHeaderTest, HeaderHoldsTheNamedValuesInOrderAndTheEventTables) {
  db()->sessionId = -5;
  db()->sessionName = "my session";
  int first = db()->createEventTableByDescription("Probe A\n1\nuptime_ns\n1");
  ASSERT_GE(first, 32);
  std::string path = scratchFile("header");
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  long before = static_cast<long>(time(nullptr)) * 1000;
  {
    SnapshotWriter writer(fd, AbstractWriter::BIG_ENDIAN_ORDER);
    writeSnapshotHeaderAndEventTableDescriptionsNew(db(), writer, 0, 4);
    EXPECT_GT(writer.objectCountOffset, 31);
  }
  close(fd);
  long after = static_cast<long>(time(nullptr)) * 1000;
  SnapshotFile file = SnapshotFile::read(path);
  EXPECT_EQ(file.magic, "TESSARO_FILE_60000");
  EXPECT_EQ(file.idSize, 4);
  EXPECT_EQ(file.creationMs % 1000, 0);
  EXPECT_GE(file.creationMs, before);
  EXPECT_LE(file.creationMs, after);
  ASSERT_EQ(file.records.size(), 1u);
  EXPECT_EQ(file.records[0].tag, 0x25);
  std::vector<std::string> keys;
  for (const auto& [key, value] : file.values) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"header", "snapshot_version", "created_by_version", "agent_version",
                                            "platform", "session_id", "session_name", "snapshot_flags",
                                            "creation_time_ms", "sizeof_pointer", "oid_count"}));
  EXPECT_EQ(file.value("session_id"), "-5");
  EXPECT_EQ(file.value("session_name"), "my session");
  EXPECT_EQ(file.value("snapshot_flags"), "0");
  EXPECT_EQ(file.value("creation_time_ms"), std::to_string(file.creationMs));
  EXPECT_EQ(file.value("oid_count"), "         0");
  EXPECT_EQ(file.value("created_by_version"), file.value("agent_version"));
  ASSERT_EQ(file.eventTables.size(), 1u);
  EXPECT_EQ(file.eventTables[first], db()->eventTables[first]->description.text);
}

}  // namespace
}  // namespace kpxtest
