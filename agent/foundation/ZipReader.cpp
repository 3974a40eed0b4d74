#include "foundation/ZipReader.h"

#include <unzip.h>

#include <cstring>

#include "foundation/Logger.h"

struct ZipArchive {
  unzFile file;
  XVectorSafe<XStringImpl<char> > names;
  XVector<long, 10> sizes;
  XVector<unz64_file_pos, 10> positions;
  int openIndex;   // entry whose data is open, -1 none
  long delivered;  // bytes of the open entry handed out so far
  int lastPieceLength;
};

namespace {

const int CHUNK = 1024;

void closeOpenEntry(ZipArchive* zip) {
  if (zip->openIndex != -1) unzCloseCurrentFile(zip->file);
  zip->openIndex = -1;
}

}  // namespace

ZipHandle OpenZip(const XStringImpl<char>& path) {
  unzFile file = unzOpen64(path.text);
  if (file == nullptr) return nullptr;
  ZipArchive* zip = new ZipArchive();
  zip->file = file;
  zip->openIndex = -1;
  zip->delivered = 0;
  zip->lastPieceLength = 0;
  for (int status = unzGoToFirstFile(file); status == UNZ_OK; status = unzGoToNextFile(file)) {
    char name[4096];
    unz_file_info64 info;
    unz64_file_pos position;
    if (unzGetCurrentFileInfo64(file, &info, name, sizeof(name), nullptr, 0, nullptr, 0) != UNZ_OK ||
        unzGetFilePos64(file, &position) != UNZ_OK) {
      break;
    }
    zip->names.push(XStringImpl<char>(name));
    zip->sizes.push(static_cast<long>(info.uncompressed_size));
    zip->positions.push(position);
  }
  return zip;
}

int GetZipItemCount(ZipHandle zip) { return zip == nullptr ? 0 : zip->names.length; }

int GetZipItem(ZipHandle zip, int index, ZipItem* item) {
  if (zip == nullptr || item == nullptr) return ZIP_ITEM_BAD_ARGUMENT;
  if (index < 0 || index >= zip->names.length) return ZIP_ITEM_MISSING;
  item->index = index;
  item->name = zip->names[index];
  item->uncompressedSize = zip->sizes[index];
  return ZIP_ITEM_OK;
}

int UnzipItem(ZipHandle zip, int index, void* buffer, unsigned int length) {
  if (zip == nullptr || buffer == nullptr || length == 0) return ZIP_ITEM_BAD_ARGUMENT;
  if (index < 0 || index >= zip->names.length) return ZIP_ITEM_MISSING;
  if (zip->openIndex != index) {
    closeOpenEntry(zip);
    if (unzGoToFilePos64(zip->file, &zip->positions[index]) != UNZ_OK || unzOpenCurrentFile(zip->file) != UNZ_OK) {
      return ZIP_ITEM_READ_FAILED;
    }
    zip->openIndex = index;
    zip->delivered = 0;
  }

  unsigned char* target = static_cast<unsigned char*>(buffer);
  unsigned int filled = 0;
  while (filled < length) {
    int n = unzReadCurrentFile(zip->file, target + filled, length - filled);
    if (n < 0) {
      closeOpenEntry(zip);
      return ZIP_ITEM_READ_FAILED;
    }
    if (n == 0) break;
    filled += static_cast<unsigned int>(n);
  }
  zip->delivered += filled;
  if (filled == length && unzeof(zip->file) == 0) return ZIP_ITEM_MORE;

  // The entry is done: its checksum and declared length must hold.
  bool complete = zip->delivered == zip->sizes[index];
  int closed = unzCloseCurrentFile(zip->file);
  zip->openIndex = -1;
  if (closed != UNZ_OK || !complete) return ZIP_ITEM_READ_FAILED;
  std::memset(target + filled, 0, length - filled);
  zip->lastPieceLength = static_cast<int>(filled);
  return ZIP_ITEM_OK;
}

int CloseZipU(ZipHandle zip) {
  if (zip == nullptr) return ZIP_ITEM_BAD_ARGUMENT;
  closeOpenEntry(zip);
  int status = unzClose(zip->file);
  delete zip;
  return status == UNZ_OK ? ZIP_ITEM_OK : ZIP_ITEM_READ_FAILED;
}

bool unzipEntryToVector(ZipHandle* handle, int entrySize, int entryIndex, XVector<unsigned char, 10>* bytes) {
  if (handle == nullptr || bytes == nullptr) Logger::error("assertion failed: value is NULL", "ZipReader", 110);
  unsigned char buffer[CHUNK];
  std::memset(buffer, 0, sizeof(buffer));
  long appended = 0;
  for (;;) {
    int result = UnzipItem(*handle, entryIndex, buffer, CHUNK);
    if (result == ZIP_ITEM_MORE) {
      for (int i = 0; i < CHUNK; i++) bytes->push(buffer[i]);
      appended += CHUNK;
      continue;
    }
    if (result != ZIP_ITEM_OK) return false;
    // The last piece: never more than the reader put into the buffer, and an
    // entry longer than the caller's size is no success either.
    long n = entrySize - appended;
    if (n < 0) n = 0;
    if (n > (*handle)->lastPieceLength) n = (*handle)->lastPieceLength;
    for (long i = 0; i < n; i++) bytes->push(buffer[i]);
    appended += n;
    return appended == entrySize && n == (*handle)->lastPieceLength;
  }
}
