#include "agent/memory/tests/SnapshotReader.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kpxtest {
namespace {

[[noreturn]] void fail(const std::string& what, size_t at) {
  throw std::runtime_error(what + " at offset " + std::to_string(at));
}

// Field widths (4 or 8) of the fixed tables' bodies; empty for the
// variable ones decoded apart (0 string, 13 tele, 15 event).
const std::vector<int>& widthsOf(int table, size_t at) {
  static const std::map<int, std::vector<int> > widths = {
      {1, {4, 4, 4, 4, 8, 4, 8, 8}},
      {2, {4, 4, 4, 4, 4, 4}},
      {3, {4, 4}},
      {4, {4, 4, 4, 4, 8, 8}},
      {5, {8, 8}},
      {6, {4, 4, 8}},
      {7, {4, 4, 4, 4}},
      {8, {}},
      {9, {4, 8}},
      {10, {8, 8, 8}},
      {11, {4, 8}},
      {12, {4, 4}},
      {14, {4, 4, 4, 4, 8}},
      {16, {4, 4}},
      {17, {8}},
      {18, {4, 4}},
      {19, {8}},
  };
  auto found = widths.find(table);
  if (found == widths.end()) fail("unknown table " + std::to_string(table), at);
  return found->second;
}

void readBody(ByteCursor& in, int table, SnapshotRow* row) {
  switch (table) {
    case 0:
      row->text = in.readString(&row->nullText);
      return;
    case 13: {
      int pairs = in.readInt();
      int states = in.readInt();
      row->fields.push_back(pairs);
      row->fields.push_back(states);
      for (int i = 0; i < 12 + 2 * pairs; i++) row->fields.push_back(in.readInt());
      for (int i = 0; i < states; i++) {
        for (int k = 0; k < 3; k++) row->fields.push_back(in.readInt());
        row->fields.push_back(in.readLong());
      }
      return;
    }
    case 15: {
      row->fields.push_back(in.readInt());
      row->fields.push_back(in.readInt());
      int n = in.readInt();
      row->fields.push_back(n);
      for (int i = 0; i < n; i++) row->fields.push_back(in.readInt());
      return;
    }
    default:
      for (int width : widthsOf(table, in.at())) row->fields.push_back(width == 4 ? in.readInt() : in.readLong());
  }
}

}  // namespace

void ByteCursor::need(size_t n) const {
  if (myAt + n > myEnd) fail("cut off: " + std::to_string(n) + " bytes wanted", myAt);
}

int ByteCursor::readByte() {
  need(1);
  return static_cast<unsigned char>(myBytes[myAt++]);
}

int32_t ByteCursor::readInt() {
  need(4);
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) v = v << 8 | static_cast<unsigned char>(myBytes[myAt++]);
  return static_cast<int32_t>(v);
}

int64_t ByteCursor::readLong() {
  uint64_t high = static_cast<uint32_t>(readInt());
  uint64_t low = static_cast<uint32_t>(readInt());
  return static_cast<int64_t>(high << 32 | low);
}

std::string ByteCursor::readString(bool* isNull) {
  int32_t n = readInt();
  if (isNull != nullptr) *isNull = n == -1;
  if (n == -1) return "<null>";
  if (n < 0) fail("negative string length", myAt - 4);
  need(static_cast<size_t>(n));
  std::string text = myBytes.substr(myAt, static_cast<size_t>(n));
  myAt += static_cast<size_t>(n);
  return text;
}

SnapshotFile SnapshotFile::read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream content;
  content << in.rdbuf();
  return parse(content.str());
}

SnapshotFile SnapshotFile::parse(std::string fileBytes) {
  SnapshotFile file;
  file.bytes = std::move(fileBytes);
  const std::string& b = file.bytes;
  if (b.size() < 31) fail("file header cut off", 0);
  file.magic = b.substr(0, 18);
  if (b[18] != 0) fail("no terminator after the magic", 18);
  ByteCursor head(b, 19, b.size());
  file.idSize = head.readInt();
  file.creationMs = head.readLong();
  size_t at = 31;
  while (at < b.size()) {
    ByteCursor frame(b, at, b.size());
    SnapshotRecordInfo record;
    record.offset = at;
    record.tag = frame.readByte();
    record.time = static_cast<uint32_t>(frame.readInt());
    record.length = static_cast<uint32_t>(frame.readInt());
    record.bodyOffset = at + 9;
    if (record.bodyOffset + record.length > b.size()) fail("record body beyond the end", at);
    file.records.push_back(record);
    at = record.bodyOffset + record.length;
  }
  if (file.records.empty() || file.records[0].tag != 0x25) fail("no header record", 31);
  const SnapshotRecordInfo& header = file.records[0];
  ByteCursor in(b, header.bodyOffset, header.bodyOffset + header.length);
  if (in.readByte() != 1) fail("header record kind", header.bodyOffset);
  int pairs = in.readInt();
  for (int i = 0; i < pairs; i++) {
    std::string key = in.readString();
    file.values.emplace_back(key, in.readString());
  }
  while (in.more()) {
    size_t where = in.at();
    if (in.readByte() != 3) fail("event table entry kind", where);
    int id = in.readInt();
    file.eventTables[id] = in.readString();
  }
  return file;
}

std::string SnapshotFile::value(const std::string& key) const {
  for (const auto& [k, v] : values) {
    if (k == key) return v;
  }
  throw std::runtime_error("no header value " + key);
}

SnapshotTables SnapshotFile::tables(size_t recordIndex) const {
  const SnapshotRecordInfo& record = records.at(recordIndex);
  if (record.tag != 0x25) fail("not a table record", record.offset);
  return decodeTables(bytes, record.bodyOffset, record.bodyOffset + record.length, true);
}

SnapshotTables SnapshotFile::allTables() const {
  SnapshotTables all;
  for (size_t r = 1; r < records.size(); r++) {
    // The same tag also carries the class references (kind 9).
    if (records[r].tag != 0x25 || bytes[records[r].bodyOffset] != 2) continue;
    for (auto& [id, rows] : tables(r)) {
      for (auto& [index, row] : rows) all[id][index] = row;
    }
  }
  return all;
}

SnapshotTables SnapshotFile::decodeTables(const std::string& bytes, size_t from, size_t to, bool tagged) {
  SnapshotTables result;
  ByteCursor in(bytes, from, to);
  while (in.more()) {
    if (tagged) {
      size_t where = in.at();
      if (in.readByte() != 2) fail("table block kind", where);
    }
    int table = in.readInt();
    std::map<int, SnapshotRow>& rows = result[table];
    int n = in.readInt();
    for (int k = 0; k < n; k++) {
      SnapshotRow row;
      row.index = in.readInt();
      row.stamp = in.readInt();
      if (row.stamp > 0) readBody(in, table, &row);
      rows[row.index] = row;
    }
  }
  return result;
}

int methodOfCodePoint(SnapshotTables& t, int codePoint) {
  if (codePoint >= 0) return codePoint;
  if ((codePoint & 0x40000000) != 0) return codePoint & 0x7FFFF;
  const int CODE_POINT = 16;
  auto row = t[CODE_POINT].find(codePoint & 0x3FFFFFFF);
  return row == t[CODE_POINT].end() ? 0 : static_cast<int>(row->second.fields[0]);
}

}  // namespace kpxtest
