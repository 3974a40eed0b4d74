// The rows of the exception objects that a thread's playback met last, so
// that an object thrown again after others were thrown and caught in
// between (a rollback in its catch block, a failing close(), a finally that
// tries something) still moves its count instead of counting again. A few
// entries cover real code; the oldest is forgotten first. Only playback,
// under ourLock, touches it.
#pragma once

struct RecentExceptions {
  static constexpr int CAPACITY = 8;

  // Oldest first.
  int ids[CAPACITY];
  int rows[CAPACITY];
  int length = 0;

  // The row last counted for the exception id, which is forgotten; -1 when
  // the id is not remembered.
  int take(int id) {
    for (int i = length - 1; i >= 0; i--) {
      if (ids[i] != id) continue;
      int row = rows[i];
      for (int j = i + 1; j < length; j++) {
        ids[j - 1] = ids[j];
        rows[j - 1] = rows[j];
      }
      length--;
      return row;
    }
    return -1;
  }

  // The exception id's row, as the newest entry.
  void remember(int id, int row) {
    if (length == CAPACITY) {
      for (int j = 1; j < length; j++) {
        ids[j - 1] = ids[j];
        rows[j - 1] = rows[j];
      }
      length--;
    }
    ids[length] = id;
    rows[length] = row;
    length++;
  }

  void clear() { length = 0; }
};
