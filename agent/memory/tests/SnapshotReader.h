// The tests' reader of snapshot files: the file header, the top-level
// records (tag, time, length) and the header record's named values and
// event-table descriptions, and the table blocks of a 0x25 record decoded
// into rows by table. Malformed input throws std::runtime_error naming the
// offset, so a test shows where a file went wrong.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kpxtest {

// Big-endian reads over a byte string, with bounds checks.
class ByteCursor {
 public:
  ByteCursor(const std::string& bytes, size_t from, size_t to) : myBytes(bytes), myAt(from), myEnd(to) {}
  bool more() const { return myAt < myEnd; }
  size_t at() const { return myAt; }
  int readByte();
  int32_t readInt();
  int64_t readLong();
  // A length-prefixed string; length -1 reads as "<null>" with *isNull set.
  std::string readString(bool* isNull = nullptr);

 private:
  const std::string& myBytes;
  size_t myAt;
  size_t myEnd;
  void need(size_t n) const;
};

struct SnapshotRecordInfo {
  int tag;
  uint32_t time;
  uint32_t length;
  size_t offset;      // of the tag byte
  size_t bodyOffset;  // of the first body byte
};

// One table row: index, stamp and, for a live row, its fields in transfer
// order (ints and longs widened), or its text for the string table.
struct SnapshotRow {
  int index = 0;
  int stamp = 0;
  std::vector<int64_t> fields;
  std::string text;
  bool nullText = false;
};

// Table id -> row index -> row, in the order of the blocks.
typedef std::map<int, std::map<int, SnapshotRow> > SnapshotTables;

class SnapshotFile {
 public:
  std::string bytes;
  std::string magic;
  int idSize = 0;
  int64_t creationMs = 0;
  // The header record's named values in file order (oid_count last).
  std::vector<std::pair<std::string, std::string> > values;
  // Event table id -> description.
  std::map<int, std::string> eventTables;
  std::vector<SnapshotRecordInfo> records;

  static SnapshotFile read(const std::string& path);
  static SnapshotFile parse(std::string fileBytes);

  // The value of a header key; throws when absent.
  std::string value(const std::string& key) const;
  // The tables of the record at that position in `records` (a 0x25 record).
  SnapshotTables tables(size_t recordIndex) const;
  // The rows of every table record after the header, a later block's row
  // (the newer state) in place of an earlier one.
  SnapshotTables allTables() const;
  // Decodes one run of table blocks (with or without the byte 2 before
  // each) until the end of the range.
  static SnapshotTables decodeTables(const std::string& bytes, size_t from, size_t to, bool tagged);
};

// The method index a frame's code point names: the index itself, the
// method of a line form, or the method of a "code_point" row (table 16);
// 0 when that row is missing.
int methodOfCodePoint(SnapshotTables& t, int codePoint);

}  // namespace kpxtest
