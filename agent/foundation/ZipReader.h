// Reading single entries of JAR and ZIP archives into memory (probe classes
// on the probe class path), as a small handle-based layer over minizip:
// open by path, name and size of entry i, read entry i piece by piece, close.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

struct ZipArchive;
typedef ZipArchive* ZipHandle;

// Results of the item operations.
const int ZIP_ITEM_OK = 0;        // the entry's last piece is in the buffer
const int ZIP_ITEM_MORE = 0x600;  // the buffer is full and more remains
const int ZIP_ITEM_BAD_ARGUMENT = 0x10000;
const int ZIP_ITEM_MISSING = 0x20000;
const int ZIP_ITEM_READ_FAILED = 0x30000;  // also a checksum or length mismatch

struct ZipItem {
  int index;
  XStringImpl<char> name;
  long uncompressedSize;
};

// Null when the path cannot be opened as an archive.
ZipHandle OpenZip(const XStringImpl<char>& path);
int GetZipItemCount(ZipHandle zip);
int GetZipItem(ZipHandle zip, int index, ZipItem* item);
// Fills the buffer with the next piece of entry `index`; asking for another
// entry starts that one from its beginning. On ZIP_ITEM_OK the bytes past the
// piece are zero.
int UnzipItem(ZipHandle zip, int index, void* buffer, unsigned int length);
int CloseZipU(ZipHandle zip);

// Appends the uncompressed bytes of entry `entryIndex` of the archive that
// `handle` points to; true when exactly `entrySize` bytes were appended.
// A failure of the reader (a missing entry, damaged data) gives false.
bool unzipEntryToVector(ZipHandle* handle, int entrySize, int entryIndex, XVector<unsigned char, 10>* bytes);
