// Out-of-line hash and equality overloads; see XMapKeys.h.
#include "foundation/XMapKeys.h"

#include <cstring>

int xmap_hashCode(const char* key) {
  if (key == nullptr) return 0;
  unsigned int h = 0;
  for (const signed char* p = reinterpret_cast<const signed char*>(key); *p != 0; p++) {
    h = 31U * h + static_cast<unsigned int>(static_cast<int>(*p));
  }
  return static_cast<int>(h);
}

bool xmap_equal(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

int xmap_hashCode(MethodAndLocation key) {
  return static_cast<int>(static_cast<unsigned int>(key.methodId) + static_cast<unsigned int>(key.location));
}

bool xmap_equal(MethodAndLocation a, MethodAndLocation b) {
  return a.methodId == b.methodId && a.location == b.location;
}

int xmap_hashCode(MethodKey key) {
  unsigned int sum = static_cast<unsigned int>(key.k0) + static_cast<unsigned int>(key.k1) +
                     static_cast<unsigned int>(key.k2) + static_cast<unsigned int>(key.k3) +
                     static_cast<unsigned int>(key.k4);
  return static_cast<int>(sum);
}

bool xmap_equal(MethodKey a, MethodKey b) {
  return a.k0 == b.k0 && a.k1 == b.k1 && a.k2 == b.k2 && a.k3 == b.k3 && a.k4 == b.k4;
}

// Note the order: the frame of the waiting stack comes second.
int xmap_hashCode(MonitorKey key) {
  unsigned int h = static_cast<unsigned int>(key.k0);
  h = h * 29U + static_cast<unsigned int>(key.k3);
  h = h * 29U + static_cast<unsigned int>(key.k1);
  h = h * 29U + static_cast<unsigned int>(key.k2);
  return static_cast<int>(h);
}

bool xmap_equal(MonitorKey a, MonitorKey b) { return a.k0 == b.k0 && a.k1 == b.k1 && a.k2 == b.k2 && a.k3 == b.k3; }
