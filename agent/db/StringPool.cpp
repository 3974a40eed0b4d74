#include "db/StringPool.h"

#include <cstdlib>
#include <cstring>

#include "db/DB.h"
#include "db/EventTable.h"
#include "db/FastModulo.h"
#include "foundation/UptimeProvider.h"

XMap<const char*, int>* ourString2ID = new XMap<const char*, int>(10000);
XSet<int>* ourPinnedStrIDs = new XSet<int>(1000);

namespace {

int ourCollections = 0;
int ourCountAfterLastCollection = 0;

void addUsed(XSet<int>& used, int id) {
  if (id != 0) used.add(id);
}

// Every string id a table refers to.
void collectUsedIds(DB* db, XSet<int>& used) {
  ThreadTable* threads = db->threadTable;
  for (int i = 0; i < threads->store.capacity; i++) {
    ThreadRecord* r = threads->store.getPtr(i, false);
    if (r == nullptr) continue;
    addUsed(used, r->name);
    addUsed(used, r->groupName);
  }
  MethodTable* methods = db->methodTable;
  for (int c = 0; c < methods->store.chunkCount; c++) {
    MethodRecord* chunk = methods->store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < 256; s++) {
      MethodRecord& r = chunk[s];
      if (r.stamp == 0) continue;
      addUsed(used, r.methodName);
      addUsed(used, r.parameters);
      addUsed(used, r.className);
      addUsed(used, r.returnType);
      addUsed(used, r.sourceName);
    }
  }
  for (int i = 0; i < db->monitorTable->store.capacity; i++) {
    MonitorRecord* r = db->monitorTable->store.getPtr(i, false);
    if (r != nullptr) addUsed(used, r->className);
  }
  for (int i = 0; i < db->instanceCountTable->store.capacity; i++) {
    InstanceCountRecord* r = db->instanceCountTable->store.getPtr(i, false);
    if (r != nullptr) addUsed(used, r->className);
  }
  for (int i = 0; i < db->snapshotTable->store.capacity; i++) {
    SnapshotRecord* r = db->snapshotTable->store.getPtr(i, false);
    if (r != nullptr) addUsed(used, r->path);
  }
  for (int i = 0; i < db->generationTable->store.capacity; i++) {
    GenerationRecord* r = db->generationTable->store.getPtr(i, false);
    if (r != nullptr) addUsed(used, r->description);
  }
  for (int i = 0; i < db->propertiesTable->store.capacity; i++) {
    PropertyRecord* r = db->propertiesTable->store.getPtr(i, false);
    if (r == nullptr) continue;
    addUsed(used, r->name);
    // Numeric values are taken as ids too: keeping a string too many is harmless.
    addUsed(used, r->value);
  }
  for (int i = 0; i < db->exceptionTable->store.capacity; i++) {
    ExceptionRecord* r = db->exceptionTable->store.getPtr(i, false);
    if (r != nullptr) addUsed(used, r->className);
  }
  for (int i = 0; i < db->allocPointTable->store.capacity; i++) {
    AllocPointRecord* r = db->allocPointTable->store.getPtr(i, false);
    if (r != nullptr) addUsed(used, r->className);
  }
  XRollingArray<TelemetryRecord>& tele = db->teleTable->store;
  for (int n = tele.first; n < tele.count; n++) {
    TelemetryRecord& r = tele.records[n % tele.capacity];
    for (int v = 12; v < r.values.length; v++) addUsed(used, r.values.items[v]);
  }
  addEventTableStringIds(db, used);
}

// xmap_hashCode of a C string (31 x hash + next signed byte). The length
// comes first (a vectorised scan), so the hash takes eight bytes a step with
// no test per byte and its multiplications do not wait on each other.
inline unsigned int textHash(const char* text) {
  const signed char* p = reinterpret_cast<const signed char*>(text);
  size_t n = std::strlen(text);
  auto c = [&p](int k) { return static_cast<unsigned int>(static_cast<int>(p[k])); };
  unsigned int h = 0;
  for (; n >= 8; n -= 8, p += 8) {
    // 31^8 to 31^1 with 32-bit wrap-around.
    h = h * 2487512833U + c(0) * 1742810335U + c(1) * 887503681U + c(2) * 28629151U + c(3) * 923521U +
        c(4) * 29791U + c(5) * 961U + c(6) * 31U + c(7);
  }
  if (n >= 4) {
    h = h * 923521U + c(0) * 29791U + c(1) * 961U + c(2) * 31U + c(3);
    n -= 4;
    p += 4;
  }
  for (; n > 0; n--, p++) h = h * 31U + c(0);
  return h;
}

// For ourString2ID's current capacity C: C and C - 2.
FastModulo ourSlotModulo;
FastModulo ourStepModulo;

void fitModulos(int capacity) {
  if (ourSlotModulo.divisor == static_cast<unsigned>(capacity)) return;
  ourSlotModulo.setDivisor(static_cast<unsigned>(capacity));
  ourStepModulo.setDivisor(static_cast<unsigned>(capacity - 2));
}

// ourString2ID's own probe walk (XHashProbe.h) for the text of masked hash
// h: the slot holding the text, or -1.
inline int findText(const char* text, int h) {
  const XMap<const char*, int>& map = *ourString2ID;
  fitModulos(map.capacity);
  int i = static_cast<int>(ourSlotModulo.of(static_cast<unsigned>(h)));
  // A hit is nearly always in the first slot: fetch its text and id alongside its state.
  __builtin_prefetch(&map.keys[i]);
  __builtin_prefetch(&map.values[i]);
  if (map.states[i] == xhash::FREE) return -1;
  if (map.states[i] == xhash::FULL && std::strcmp(map.keys[i], text) == 0) return i;
  int step = 1 + static_cast<int>(ourStepModulo.of(static_cast<unsigned>(h)));
  for (;;) {
    i = xhash::stepDown(i, step, map.capacity);
    if (map.states[i] == xhash::FREE) return -1;
    if (map.states[i] == xhash::FULL && std::strcmp(map.keys[i], text) == 0) return i;
  }
}

// The slot XMap's insertion walk picks for an absent key of masked hash h
// (the first removed slot after the start, else the free slot ending the
// walk), found without comparing texts: the caller knows the text is new.
int slotForNewText(const unsigned char* states, int capacity, int h) {
  fitModulos(capacity);
  int i = static_cast<int>(ourSlotModulo.of(static_cast<unsigned>(h)));
  if (states[i] == xhash::FREE) return i;
  int step = 1 + static_cast<int>(ourStepModulo.of(static_cast<unsigned>(h)));
  do {
    i = xhash::stepDown(i, step, capacity);
  } while (states[i] == xhash::FULL);
  return i;
}

// XMap::rehash into the grown capacity, reusing the pool's hash and placing
// each text without comparisons (all are distinct). Same slots as XMap's.
void growTextMap(XMap<const char*, int>& map) {
  int grown = PrimeFinder::grownCapacity(map.capacity);
  if (grown <= map.capacity) Logger::error("assertion failed", "XMap", 334);
  const char** keys = new const char*[grown];
  int* values;
  unsigned char* states;
  try {
    values = new int[grown];
    try {
      states = new unsigned char[grown]();
    } catch (...) {
      delete[] values;
      throw;
    }
  } catch (...) {
    delete[] keys;
    throw;
  }
  for (int i = map.capacity - 1; i >= 0; i--) {
    if (map.states[i] != xhash::FULL) continue;
    int slot = slotForNewText(states, grown, static_cast<int>(textHash(map.keys[i])) & 0x7fffffff);
    keys[slot] = map.keys[i];
    values[slot] = map.values[i];
    states[slot] = xhash::FULL;
  }
  delete[] map.keys;
  delete[] map.values;
  delete[] map.states;
  map.keys = keys;
  map.values = values;
  map.states = states;
  map.capacity = grown;
  map.free = grown - map.count;
  map.maxFill = PrimeFinder::maxFillFor(grown);
}

// XMap::put of a text known to be absent.
void putNewText(const char* text, int h, int id) {
  XMap<const char*, int>& map = *ourString2ID;
  int slot = slotForNewText(map.states, map.capacity, h);
  bool wasFree = map.states[slot] == xhash::FREE;
  map.keys[slot] = text;
  map.states[slot] = xhash::FULL;
  map.values[slot] = id;
  if (wasFree) map.free--;
  map.count++;
  if (map.count > map.maxFill || map.free == 0) growTextMap(map);
}

}  // namespace

namespace {

// getStrIDImpl for a text of masked hash h.
int idOfText(const char* text, int h, bool pin) {
  int slot = findText(text, h);
  if (slot >= 0) {
    int id = ourString2ID->values[slot];
    if (pin) ensurePinned(id, text);
    return id;
  }
  char* copy = x_strdup(text);
  if (ourDB == nullptr) {
    std::free(copy);
    Logger::error("db is NULL", "StringPool", 40);
  }
  StringTable* table = ourDB->stringTable;
  int id = table->pool.nextIndex();
  if (id < 0) {
    std::free(copy);
    dbIndexFail();
  }
  StringRecord* record;
  try {
    record = table->getRecord(id, true);
    putNewText(copy, h, id);
  } catch (...) {
    // Nothing refers to the id yet: give it back with the copy.
    ourString2ID->remove(copy);
    table->pool.releaseIndex(id);
    std::free(copy);
    throw;
  }
  record->text = copy;
  record->stamp = ourDB->currentStamp;
  if (pin) ensurePinned(id, text);
  return id;
}

}  // namespace

int StringPool::getStrIDImpl(const char* text, bool pin) {
  if (text == nullptr) return 0;
  return idOfText(text, static_cast<int>(textHash(text)) & 0x7fffffff, pin);
}

void StringPool::getStrIDs(const char* const* texts, int count, int* ids) {
  for (int from = 0; from < count; from += MAX_TEXTS_AT_ONCE) {
    int to = count - from < MAX_TEXTS_AT_ONCE ? count : from + MAX_TEXTS_AT_ONCE;
    const XMap<const char*, int>& map = *ourString2ID;
    fitModulos(map.capacity);
    int hashes[MAX_TEXTS_AT_ONCE];
    for (int n = from; n < to; n++) {
      if (texts[n] == nullptr) continue;
      int h = static_cast<int>(textHash(texts[n])) & 0x7fffffff;
      hashes[n - from] = h;
      int i = static_cast<int>(ourSlotModulo.of(static_cast<unsigned>(h)));
      __builtin_prefetch(&map.states[i]);
      __builtin_prefetch(&map.keys[i]);
    }
    for (int n = from; n < to; n++) ids[n] = texts[n] == nullptr ? 0 : idOfText(texts[n], hashes[n - from], false);
  }
}

void StringPool::prefetch(const char* const* texts, int count) {
  const XMap<const char*, int>& map = *ourString2ID;
  fitModulos(map.capacity);
  const int AT_ONCE = 64;
  int slots[AT_ONCE];
  for (int from = 0; from < count; from += AT_ONCE) {
    int n = count - from < AT_ONCE ? count - from : AT_ONCE;
    for (int k = 0; k < n; k++) {
      unsigned h = textHash(texts[from + k]) & 0x7fffffff;
      int i = static_cast<int>(ourSlotModulo.of(h));
      slots[k] = i;
      __builtin_prefetch(&map.states[i]);
      __builtin_prefetch(&map.keys[i]);
      __builtin_prefetch(&map.values[i]);
    }
    // The slots have had the first pass to arrive: now the texts they hold.
    for (int k = 0; k < n; k++) {
      int i = slots[k];
      if (map.states[i] == xhash::FULL) __builtin_prefetch(map.keys[i]);
    }
  }
}

void ensurePinned(int stringId, const char* text) {
  if (ourPinnedStrIDs->contains(stringId)) return;
  ourPinnedStrIDs->add(stringId);
  Logger::message(XStringImpl<char>("SP: pin ") + text);
}

void StringPool::collectGarbageStrings(const LockHolder&) {
  int pooled = ourString2ID->count;
  if (pooled <= 9999 || pooled - ourCountAfterLastCollection <= 1999) return;
  long startMs = ourUptimeProvider.getUptimeMs();
  if (ourDB == nullptr) Logger::error("db is NULL", "StringPool", 82);
  StringTable* strings = ourDB->stringTable;
  XSet<int> used(strings->store.capacity);
  collectUsedIds(ourDB, used);

  int removed = 0;
  int keptAsTele = 0;
  for (int c = 0; c < strings->store.chunkCount; c++) {
    StringRecord* chunk = strings->store.chunks[c];
    if (chunk == nullptr) continue;
    for (int s = 0; s < 256; s++) {
      StringRecord& r = chunk[s];
      if (r.stamp == 0 || r.text == nullptr) continue;
      int id = c * 256 + s;
      if (r.stamp <= 0 || used.contains(id) || ourPinnedStrIDs->contains(id)) continue;
      if (std::strncmp(r.text, "tele.", 5) == 0) {
        keptAsTele++;
        continue;
      }
      ourString2ID->remove(r.text);
      std::free(r.text);
      r.text = nullptr;
      r.stamp = -ourDB->currentStamp;
      strings->pool.releaseIndex(id);
      removed++;
    }
  }
  ourCountAfterLastCollection = ourString2ID->count;

  XStringImpl<char> line("SP: gc #");
  line.appendLong(ourCollections);
  line.appendChar(' ');
  line.appendLong(removed);
  line = line + " ms=";
  line.appendLong(ourUptimeProvider.getUptimeMs() - startMs);
  line = line + " sz=";
  line.appendLong(ourString2ID->count);
  line = line + " p=";
  line.appendLong(ourPinnedStrIDs->count);
  line = line + " t=";
  line.appendLong(keptAsTele);
  Logger::message(line);
  ourCollections++;
}

void StringPool::reset() {
  for (int i = 0; i < ourString2ID->capacity; i++) {
    if (ourString2ID->states[i] == xhash::FULL) std::free(const_cast<char*>(ourString2ID->keys[i]));
  }
  ourString2ID->clearMap();
  delete ourPinnedStrIDs;
  ourPinnedStrIDs = new XSet<int>(1000);
  ourCollections = 0;
  ourCountAfterLastCollection = 0;
}
