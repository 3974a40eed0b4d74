// Event-table row operations from the Java side: each is queued as a small
// record in the calling thread's event buffer (no lock), or in the pseudo
// thread "<unknown>"'s buffer under ourLock for threads without a
// ThreadInfo, and played into the database later. Texts passed in are owned
// from the call on: queued with their record or freed at once.
#pragma once

#include <jni.h>

#include "foundation/XString.h"

class ThreadInfo;

// The last event id handed out; ids are unique across threads and tables.
extern int ourEventCounter;
// Id of the built-in messages table; -2 until it is created.
extern int ourMessagesTableIndex;

class PlayerEventAdding {
 public:
  static constexpr const char* MESSAGES_DESCRIPTION =
      "Message\n4\nuptime_ns\n1\nCategory\n2\nMessage\n2\nDetail\n2\n";

  // The new row's event id, 0 when no row is started.
  static int createTableRow(JNIEnv* env, int tableId);
  // The same for a caller that has just looked up its own ThreadInfo (not
  // null), without looking it up again.
  static int createOwnTableRow(JNIEnv* env, ThreadInfo* own, int tableId);
  static void closeTableRow(JNIEnv* env, int tableId, int eventId, bool exceptionOnly,
                            XStringImpl<char>* exceptionText);
  static void deleteTableRow(JNIEnv* env, int tableId, int eventId);
  static void setInt32Column(JNIEnv* env, int tableId, int eventId, int column, int value);
  static void setLongColumn(JNIEnv* env, int tableId, int eventId, int column, long value);
  static void setStringColumn(JNIEnv* env, int tableId, int eventId, int column, XStringImpl<char>* text);
  static void addMessage(JNIEnv* env, const XStringImpl<char>& category, const XStringImpl<char>& message,
                         const XStringImpl<char>& detail);

  // Back to the state at library load, for a new database (tests, the attach after a failed one).
  static void reset();
};
