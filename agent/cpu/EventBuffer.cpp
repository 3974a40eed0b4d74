// The per-thread event buffer: producers append records without a lock,
// players apply them to the database under ourLock.
#include <new>

#include "cpu/EventBufferPool.h"
#include "cpu/EventRecords.h"
#include "cpu/EventTablePlayback.h"
#include "cpu/ThreadInfo.h"
#include "cpu/VirtualThreads.h"
#include "db/DB.h"
#include "db/EventTable.h"
#include "db/StringPool.h"
#include "db/ThreadFrameIndex.h"
#include "foundation/Logger.h"
#include "foundation/XLock.h"

namespace {

// Frees a record's text on every way out of its play.
class OwnedText {
 public:
  explicit OwnedText(XStringImpl<char>* text) : myText(text) {}
  ~OwnedText() { delete myText; }
  OwnedText(const OwnedText&) = delete;
  OwnedText& operator=(const OwnedText&) = delete;
  const XStringImpl<char>* get() const { return myText; }

 private:
  XStringImpl<char>* myText;
};

// Starts fetching the string-pool slots of the texts that the records from
// `from` to `to` set, so that each lookup while playing does not wait on
// memory on its own.
void prefetchTexts(const int* buffer, int from, int to) {
  const int AT_ONCE = 64;
  const char* texts[AT_ONCE];
  int count = 0;
  for (int p = from; p < to;) {
    int kind = buffer[p];
    int length = eventRecordLength(kind);
    if (length == 0 || p + length > to) break;
    const XStringImpl<char>* text = kind == EVENT_SET_STRING_COLUMN ? getText(buffer + p + 4) : nullptr;
    if (text != nullptr) {
      texts[count++] = text->text;
      if (count == AT_ONCE) {
        StringPool::prefetch(texts, count);
        count = 0;
      }
    }
    p += length;
  }
  if (count > 0) StringPool::prefetch(texts, count);
}

}  // namespace

void ThreadInfo::playAndRewind(const LockHolder& lock) {
  playEvents(lock);
  __atomic_store_n(&writePosition, 0, __ATOMIC_RELEASE);
  playPosition = 0;
}

void ThreadInfo::makeRoom(const LockHolder& lock) {
  playAndRewind(lock);
  if (bufferCapacity >= EVENT_BUFFER_INTS) return;
  // Replaced under the lock: players read the buffer under it.
  int capacity = EventBufferPool::grownFrom(bufferCapacity);
  if (!EventBufferPool::mayGrowTo(capacity)) return;
  int* grown = EventBufferPool::take(capacity);
  EventBufferPool::give(eventBuffer);
  eventBuffer = grown;
  bufferCapacity = capacity;
}

bool ThreadInfo::growWithoutLock() {
  if (!isVirtual || bufferCapacity >= EVENT_BUFFER_INTS) return false;
  int slot = 0;
  while (slot < OUTGROWN_SLOTS && __atomic_load_n(&outgrownBuffers[slot], __ATOMIC_ACQUIRE) != nullptr) slot++;
  int capacity = EventBufferPool::grownFrom(bufferCapacity);
  if (slot == OUTGROWN_SLOTS || !EventBufferPool::mayGrowTo(capacity)) return false;
  int* grown = EventBufferPool::take(capacity);
  // The records keep their places: a player reading the old buffer finds
  // the same ones there, and one that reads the write position first and
  // the buffer then gets the new buffer for the records past the old end.
  int* old = eventBuffer;
  for (int i = 0; i < writePosition; i++) grown[i] = old[i];
  __atomic_store_n(&outgrownBuffers[slot], old, __ATOMIC_RELEASE);
  __atomic_store_n(&eventBuffer, grown, __ATOMIC_RELEASE);
  bufferCapacity = capacity;
  return true;
}

void ThreadInfo::appendEvent(const int* record, int length, const LockHolder* heldLock) {
  if (heldLock == nullptr && isPseudoThread()) {
    // Several threads append to a pseudo thread's buffer.
    LockHolder lock(&ourLock, "ThreadInfo:pseudo");
    appendEvent(record, length, &lock);
    return;
  }
  if (isVirtual) {
    // Only the virtual thread itself appends to its buffer, on its carrier.
    ThreadInfo* carrier = VirtualThreads::platformThreadInfo(nullptr);
    if (carrier != nullptr && carrier->trn != recordingCarrier) {
      recordingCarrier = carrier->trn;
      int named[2] = {EVENT_CARRIER, carrier->trn};
      appendEvent(named, 2, heldLock);
    }
  }
  if (eventBuffer == nullptr) eventBuffer = isVirtual ? EventBufferPool::take(bufferCapacity) : new int[bufferCapacity];
  if (writePosition + length > bufferCapacity) {
    // A virtual thread (one per request) grows its small buffer on its own.
    if (growWithoutLock()) {
      // Room made.
    } else if (heldLock != nullptr) {
      makeRoom(*heldLock);
    } else {
      // Rewound under the lock: another player may be reading the buffer.
      LockHolder lock(&ourLock, "ThreadInfo:292");
      makeRoom(lock);
    }
  }
  int position = writePosition;
  for (int i = 0; i < length; i++) eventBuffer[position + i] = record[i];
  // A player reading the position sees the whole record below it.
  __atomic_store_n(&writePosition, position + length, __ATOMIC_RELEASE);
}

void ThreadInfo::playEvents(const LockHolder& lock) {
  // No player reads them any more: players hold the lock.
  for (int*& outgrown : outgrownBuffers) EventBufferPool::give(__atomic_exchange_n(&outgrown, nullptr, __ATOMIC_ACQ_REL));
  // The buffer is read after the write position: it may have grown.
  int end = __atomic_load_n(&writePosition, __ATOMIC_ACQUIRE);
  if (playPosition < end) prefetchTexts(__atomic_load_n(&eventBuffer, __ATOMIC_ACQUIRE), playPosition, end);
  while (playPosition < __atomic_load_n(&writePosition, __ATOMIC_ACQUIRE)) {
    const int* r = __atomic_load_n(&eventBuffer, __ATOMIC_ACQUIRE) + playPosition;
    int kind = r[0];
    int length = eventRecordLength(kind);
    if (length == 0) {
      // No length to skip by: the rest of the buffer is dropped, so that
      // later flushes, captures and transfers still get through.
      XStringImpl<char> message("unexpected eventId: ");
      message.appendLong(kind);
      Logger::message(message);
      playPosition = __atomic_load_n(&writePosition, __ATOMIC_ACQUIRE);
      break;
    }
    // The text is taken over before anything can fail, so it is freed once.
    XStringImpl<char>* text = nullptr;
    if (kind == EVENT_CLOSE_ROW) text = getText(r + 5);
    if (kind == EVENT_SET_STRING_COLUMN) text = getText(r + 4);
    OwnedText owned(text);
    try {
      switch (kind) {
        case EVENT_METHOD_ENTER_FULL:
          playMethodEnter1(r[1], getLong(r + 2), getLong(r + 4), r[6]);
          break;
        case EVENT_METHOD_ENTER:
          playMethodEnter2(r[1], getLong(r + 2), r[4], r[5]);
          break;
        case EVENT_METHOD_EXIT:
          playMethodExit(r[1], getLong(r + 2), r[4]);
          break;
        case EVENT_CREATE_ROW: {
          int node = r[5];
          int frame = node == -1 ? tracingFrame : getFrameFromNode(node);
          createEventTableRecord(lock, r[1], r[2], getLong(r + 3), frame, rowTrn());
          break;
        }
        case EVENT_CLOSE_ROW:
          closeEventTableRowImpl(lock, r[1], r[2], getLong(r + 3), owned.get());
          break;
        case EVENT_DELETE_ROW:
          playDeleteEventTableRow(lock, r[1], r[2]);
          break;
        case EVENT_SET_INT_COLUMN:
          playSetEventTableInt32Column(lock, r[1], r[2], r[3], r[4]);
          break;
        case EVENT_SET_LONG_COLUMN:
          playSetEventTableLongColumn(lock, r[1], r[2], r[3], getLong(r + 4));
          break;
        case EVENT_SET_STRING_COLUMN:
          playSetEventTableStringColumn(lock, r[1], r[2], r[3], owned.get());
          break;
        case EVENT_SET_FIXED_STRING_COLUMN:
          playSetEventTableStringColumn(lock, r[1], r[2], r[3], getText(r + 4));
          break;
        case EVENT_ALLOCATION: {
          int allocator = r[3];
          int frame = allocator < 0 ? -allocator : getFrameFromNode(allocator);
          if (ourDB == nullptr) Logger::error("db is NULL", "ThreadInfo", __LINE__);
          playAllocationEvent(lock, getLong(r + 1),
                              ourDB->threadFrameIndex->getTFI(rowTfi(playingCarrier), frame, true));
          break;
        }
        case EVENT_EXCEPTION:
          playExceptionEvent(r[1], r[2], r[3], r[4]);
          break;
        case EVENT_EXCEPTION_COLLECTED:
          exceptionMemo.forget(r[1]);
          break;
        case EVENT_CARRIER:
          playingCarrier = r[1];
          break;
        case EVENT_MONITOR_ENTER_BEGIN:
          playMonitorEnterBegin(lock, r[1], r[2], getLong(r + 3), r[5]);
          break;
        case EVENT_MONITOR_ENTER_END:
          playMonitorEnterEnd(lock, r[1], r[2], getLong(r + 3));
          break;
        default:
          break;
      }
    } catch (const KPXRuntimeException&) {
      // Logged where it failed; the record is consumed so that the thread's
      // later records and every reader still get through.
      Logger::exceptionCaught("ThreadInfo", __LINE__);
    } catch (const std::bad_alloc&) {
      Logger::exceptionCaught("ThreadInfo", __LINE__);
    }
    playPosition += length;
  }
  if (tracingFrame == -1) {
    traced = false;
    callerLine = 0;
  }
}
