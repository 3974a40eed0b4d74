#include "foundation/FileMemoryMapper.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/FileUtils.h"
#include "foundation/Logger.h"
#include "startup/Options.h"

namespace {

const char* const SOURCE = "FileMemoryMapper";
const int DEFAULT_PAGE_SIZE = 65536;
const int DEFAULT_PAGE_COUNT = 16;

void storeBigEndian(unsigned char* target, long value, int size) {
  for (int i = 0; i < size; i++) target[i] = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
}

}  // namespace

long FileMemoryMapper::round(long value, long unit) { return value - value % unit; }

XStringImpl<char> FileMemoryMapper::getSizeText(long size) {
  XStringImpl<char> text;
  text.appendLong(size);
  text.append(" (");
  text.appendLong(size / 1048576);
  text.append(" MB)");
  return text;
}

FileMemoryMapper::FileMemoryMapper(const XStringImpl<char>& path, long startOffset, long endOffset)
    : fd(-1),
      initialFileSize(0),
      start(0),
      end(0),
      region(nullptr),
      alignedStart(0),
      alignedEnd(0),
      pageSize(0),
      maxPageCount(0),
      failed(false),
      unmapCount(0) {
  initialFileSize = getFileSize(path);
  if (initialFileSize <= 0) {
    XStringImpl<char> text("FileMemoryMapper: error: ");
    text.append(path);
    text.append("\n invalid length=");
    text.appendLong(initialFileSize);
    Logger::message(text);
    return;
  }

  long osPage = sysconf(_SC_PAGESIZE);
  unsigned int pageKiB = static_cast<unsigned int>(ourOptions.getInternalInt("_page_size", 0));
  int requested = static_cast<int>(pageKiB * 1024u);
  if (requested <= 0) requested = DEFAULT_PAGE_SIZE;
  pageSize = requested > osPage ? static_cast<int>(round(requested, osPage)) : static_cast<int>(osPage);
  maxPageCount = ourOptions.getInternalInt("_page_count", 0);
  if (maxPageCount <= 0) maxPageCount = DEFAULT_PAGE_COUNT;

  start = startOffset;
  alignedStart = round(start, osPage);
  end = endOffset == -1 ? initialFileSize : endOffset;
  alignedEnd = end % osPage == 0 ? end : round(end, osPage) + osPage;
  long regionSize = alignedEnd - alignedStart;

  XStringImpl<char> text("FileMemoryMapper: ");
  text.append(path);
  text.append("\n length=");
  text.append(getSizeText(initialFileSize));
  text.append("\n start=");
  text.append(getSizeText(start));
  text.append(" startAligned=");
  text.appendLong(alignedStart);
  text.append("\n end=");
  text.append(getSizeText(endOffset));
  text.append(" endAligned=");
  text.appendLong(alignedEnd);
  text.append("\n regionSize=");
  text.append(getSizeText(regionSize));
  text.append("\n osPageSize=");
  text.appendLong(osPage);
  text.append("\n page=");
  text.appendLong(pageSize);
  text.append("\n pageCount=");
  text.appendLong(maxPageCount);
  Logger::message(text);

  // A negative start would map before the file.
  if (start < 0 || start >= end) Logger::error("assertion failed", SOURCE, 103);
  if (end > initialFileSize) Logger::error("assertion failed", SOURCE, 107);

  do {
    fd = open(path.text, O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    fd = -1;
    Logger::message("FileMemoryMapper: file open failed");
    return;
  }

  // Touching a mapped byte past the end of the file would be a bus error.
  if (initialFileSize % osPage != 0) setFileSize(fd, round(initialFileSize, osPage) + osPage);

  int limitMb = ourOptions.getInternalInt("_region_limit_mb", 0);
  if (limitMb != 0) {
    XStringImpl<char> limitText("FileMemoryMapper: region limit=");
    limitText.appendLong(limitMb);
    limitText.append(" MB");
    Logger::message(limitText);
  }
  if (limitMb == 0 || static_cast<long>(limitMb) * 1048576L >= regionSize) {
    region = static_cast<unsigned char*>(map(alignedStart, static_cast<unsigned long>(regionSize)));
    if (region == nullptr) Logger::message("FileMemoryMapper: using pages");
  } else {
    Logger::message("FileMemoryMapper: using pages");
  }
}

FileMemoryMapper::~FileMemoryMapper() {
  if (!isOpened()) return;
  // Nothing may escape a destructor; a failed unmap is already in the log.
  try {
    for (int i = 0; i < pages.length; i++) unmap(pages[i].address, static_cast<unsigned long>(pageSize));
    pages.clear();
    if (region != nullptr) unmap(region, static_cast<unsigned long>(alignedEnd - alignedStart));
    region = nullptr;
  } catch (const KPXRuntimeException&) {
  }
  setFileSize(fd, initialFileSize);
  close(fd);
  fd = -1;
  XStringImpl<char> text("~FileMemoryMapper: ");
  text.appendLong(unmapCount);
  Logger::message(text);
}

void* FileMemoryMapper::map(long offset, unsigned long length) {
  void* address = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, offset);
  return address == MAP_FAILED ? nullptr : address;
}

void FileMemoryMapper::unmap(void* address, unsigned long length) {
  if (address == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, 223);
  unmapCount++;
  if (munmap(address, length) != 0) Logger::error("assertion failed", SOURCE, 235);
}

void FileMemoryMapper::removeLastPage() {
  Page last = pages.pop();
  unmap(last.address, static_cast<unsigned long>(pageSize));
}

FileMemoryMapper::Page FileMemoryMapper::getPage(long offset) {
  for (int i = 0; i < pages.length; i++) {
    Page page = pages[i];
    if (page.offset <= offset && offset < page.offset + pageSize) {
      for (int j = i; j > 0; j--) pages[j] = pages[j - 1];
      pages[0] = page;
      return page;
    }
  }
  if (pages.length >= maxPageCount) removeLastPage();

  long pageOffset = round(offset, pageSize);
  void* address;
  while ((address = map(pageOffset, static_cast<unsigned long>(pageSize))) == nullptr) {
    if (pages.length == 0) return Page(pageOffset, nullptr);
    removeLastPage();
  }
  Page page(pageOffset, static_cast<unsigned char*>(address));
  pages.push(page);
  for (int j = pages.length - 1; j > 0; j--) pages[j] = pages[j - 1];
  pages[0] = page;
  return page;
}

void FileMemoryMapper::put(long offset, long value, int size) {
  if (failed) return;
  if (size < 1 || size > 8 || offset < start || offset + size > end) {
    XStringImpl<char> message("FileMemoryMapper: bad offset ");
    message.appendLong(offset);
    message.append(" dataSize=");
    message.appendLong(size);
    Logger::error(message, SOURCE, 324);
  }
  if (region != nullptr) {
    storeBigEndian(region + (offset - alignedStart), value, size);
    return;
  }
  int over = size + static_cast<int>(offset % pageSize) - pageSize;
  if (over > 0) {
    put(offset, value >> (8 * over), size - over);
    put(offset + size - over, value, over);
    return;
  }
  Page page = getPage(offset);
  if (page.address == nullptr) {
    failed = true;
    return;
  }
  storeBigEndian(page.address + offset % pageSize, value, size);
}
