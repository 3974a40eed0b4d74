// Patches values of 1 to 8 bytes, most significant byte first, at offsets
// of a large file that is already written, without reading or rewriting it:
// one shared mapping of the whole range when possible, else a small pool of
// pages mapped on demand, most recently used first. One thread at a time.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

class FileMemoryMapper {
 public:
  struct Page {
    long offset;  // a multiple of the page size
    unsigned char* address;
    Page() : offset(0), address(nullptr) {}
    Page(long o, unsigned char* a) : offset(o), address(a) {}
  };

  int fd;  // -1 when the file cannot be used
  long initialFileSize;
  long start;
  long end;
  unsigned char* region;  // null in page mode
  long alignedStart;
  long alignedEnd;
  int pageSize;
  XVector<Page, 16> pages;  // most recently used first
  int maxPageCount;
  bool failed;  // no page could be mapped: later patches are dropped
  int unmapCount;

  // The range [start, end) of the file; end -1 is the end of the file.
  FileMemoryMapper(const XStringImpl<char>& path, long start, long end);
  ~FileMemoryMapper();
  FileMemoryMapper(const FileMemoryMapper&) = delete;
  FileMemoryMapper& operator=(const FileMemoryMapper&) = delete;

  bool isOpened() const { return fd != -1; }
  void put(long offset, long value, int size);
  Page getPage(long offset);
  void* map(long offset, unsigned long length);
  void unmap(void* address, unsigned long length);

  static long round(long value, long unit);
  // "<size> (<size / MiB> MB)".
  static XStringImpl<char> getSizeText(long size);

 private:
  void removeLastPage();
};
