// Hashing and equality of every key kind of XMap and XSet (one overload
// pair per kind), and the small key and value records that the profiling
// subsystems store in them. Hashes are ints; the containers mask them to
// 31 bits, so any bit pattern is a valid hash.
#pragma once

#include <type_traits>

// The agent's method index and a bytecode location of the method.
struct MethodAndLocation {
  int methodId;
  long location;
  MethodAndLocation() : methodId(0), location(0) {}
  MethodAndLocation(int method, long at) : methodId(method), location(at) {}
};

// String ids of the five texts by which the method registry finds a method.
struct MethodKey {
  int k0, k1, k2, k3, k4;
  MethodKey() : k0(0), k1(0), k2(0), k3(0), k4(0) {}
  MethodKey(int a, int b, int c, int d, int e) : k0(a), k1(b), k2(c), k3(d), k4(e) {}
};

struct ExceptionKey {
  int k0, k1, k2, k3;
  ExceptionKey() : k0(0), k1(0), k2(0), k3(0) {}
  ExceptionKey(int a, int b, int c, int d) : k0(a), k1(b), k2(c), k3(d) {}
};

// k0 the waiting thread's record, k1 the owner, k2 the monitor class,
// k3 the frame of the waiting stack.
struct MonitorKey {
  int k0, k1, k2, k3;
  MonitorKey() : k0(0), k1(0), k2(0), k3(0) {}
  MonitorKey(int a, int b, int c, int d) : k0(a), k1(b), k2(c), k3(d) {}
};

struct OwnerTRNAndTime {
  int ownerTRN;
  long time;
  OwnerTRNAndTime() : ownerTRN(0), time(0) {}
  OwnerTRNAndTime(int owner, long at) : ownerTRN(owner), time(at) {}
};

struct SizeAndCount {
  long size;
  int count;
  SizeAndCount() : size(0), count(0) {}
  SizeAndCount(long bytes, int instances) : size(bytes), count(instances) {}
};

struct ThreadAndFrame {
  int thread;
  int frame;
  ThreadAndFrame() : thread(0), frame(-1) {}
  ThreadAndFrame(int threadNumber, int frameNumber) : thread(threadNumber), frame(frameNumber) {}
};

inline int xmap_hashCode(int key) { return key; }
inline bool xmap_equal(int a, int b) { return a == b; }

inline int xmap_hashCode(long key) { return static_cast<int>(static_cast<unsigned long>(key ^ (key >> 32))); }
inline bool xmap_equal(long a, long b) { return a == b; }

// Pointer keys (jmethodID, ThreadInfo*) hash as their address. C strings
// are excluded: they hash and compare by their text.
template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>)
inline int xmap_hashCode(T* key) {
  return xmap_hashCode(reinterpret_cast<long>(key));
}

template <class T>
  requires(!std::is_same_v<std::remove_cv_t<T>, char>)
inline bool xmap_equal(T* a, T* b) {
  return a == b;
}

inline int xmap_hashCode(ExceptionKey key) {
  unsigned int h = static_cast<unsigned int>(key.k0);
  h = h * 29U + static_cast<unsigned int>(key.k1);
  h = h * 29U + static_cast<unsigned int>(key.k2);
  h = h * 29U + static_cast<unsigned int>(key.k3);
  return static_cast<int>(h);
}

inline bool xmap_equal(ExceptionKey a, ExceptionKey b) {
  return a.k0 == b.k0 && a.k1 == b.k1 && a.k2 == b.k2 && a.k3 == b.k3;
}

// 31-hash of the bytes, each taken as a signed char; null hashes to 0.
int xmap_hashCode(const char* key);
bool xmap_equal(const char* a, const char* b);

int xmap_hashCode(MethodAndLocation key);
bool xmap_equal(MethodAndLocation a, MethodAndLocation b);

int xmap_hashCode(MethodKey key);
bool xmap_equal(MethodKey a, MethodKey b);

int xmap_hashCode(MonitorKey key);
bool xmap_equal(MonitorKey a, MonitorKey b);
