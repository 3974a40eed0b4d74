#include "cpu/FrameStorage.h"

#include "classfile/SignatureUtil.h"
#include "cpu/CodePoints.h"
#include "db/DB.h"
#include "db/StringPool.h"
#include "db/XMethod.h"
#include "foundation/Logger.h"
#include "startup/AgentGlobals.h"
#include "startup/JvmtiUtils.h"

namespace {

const char* const SOURCE = "XFrameStorage";

FrameRecord* frameRow(int frame, bool create) {
  if (ourFrameTable == nullptr || ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  return ourFrameTable->getRecord(frame, create);
}

int methodFlags(int method) {
  if (method <= 0 || ourMethodTable == nullptr) return 0;
  MethodRecord* record = ourMethodTable->getRecord(method, false);
  return record == nullptr ? 0 : record->flags;
}

const char* stringOr(int id, const char* missing) {
  if (id <= 0) return missing;
  StringRecord* record = ourDB->stringTable->store.getPtr(id, false);
  return record == nullptr || record->text == nullptr ? missing : record->text;
}

void appendMethodText(XStringImpl<char>& text, int method) {
  MethodRecord* record = ourMethodTable->getRecord(method, true);
  text.append(XStringImpl<char>(stringOr(record->className, "<no class>")));
  text.append(XStringImpl<char>("."));
  text.append(XStringImpl<char>(stringOr(record->methodName, "<no name>")));
  text.append(XStringImpl<char>(stringOr(record->parameters, "<no params>")));
}

bool isDigits(const XStringImpl<char>& text, int from) {
  if (from >= text.length) return false;
  for (int i = from; i < text.length; i++) {
    if (text.text[i] < '0' || text.text[i] > '9') return false;
  }
  return true;
}

// The walk of the JVMTI stack conversions: outermost entry first, each
// frame's code point pairing its method with the caller's line.
int fillFromFrames(JNIEnv* env, const jvmtiFrameInfo* frames, int count, bool ownLine,
                   XMap<jmethodID, XVector<StackLocal*, 10>*>* locals) {
  int frame = 0;
  int line = 0;
  for (int i = count - 1; i >= 0; i--) {
    jmethodID id = frames[i].method;
    int method = XFrameStorage::getMethodById(env, id);
    if (method == 0) Logger::error("assertion failed", SOURCE, __LINE__);
    if (locals != nullptr) {
      jint entryCount = 0;
      jvmtiLocalVariableEntry* table = nullptr;
      if (ourJVMTI->GetLocalVariableTable(id, &entryCount, &table) == JVMTI_ERROR_NONE && table != nullptr) {
        if (entryCount > 0) {
          auto* list = new XVector<StackLocal*, 10>();
          for (int k = 0; k < entryCount; k++) {
            if (table[k].name != nullptr) list->push(new StackLocal(table[k].slot, table[k].name));
            if (table[k].name != nullptr) ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(table[k].name));
            if (table[k].signature != nullptr) {
              ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(table[k].signature));
            }
            if (table[k].generic_signature != nullptr) {
              ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(table[k].generic_signature));
            }
          }
          XVector<StackLocal*, 10>* previous = locals->get(id, nullptr);
          if (previous != nullptr) {
            for (int k = 0; k < previous->length; k++) delete previous->items[k];
            delete previous;
          }
          locals->put(id, list);
        }
        ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(table));
      }
    } else if ((methodFlags(method) & METHOD_FLAG_AGENT) != 0) {
      continue;
    }
    frame = XFrameStorage::getChild(frame, method, line);
    line = XFrameStorage::getLineNumber(id, method, frames[i].location);
  }
  if (ownLine && frame > 0 && line > 0) frame = XFrameStorage::getChild(frame, ownLineNumberMethod, line);
  return frame;
}

// A frame's children are a list in the table, which transfers and
// snapshots keep. A frame with many (a dispatch site that calls thousands
// of methods) also finds them through a map: walking the list for every
// played call held the global lock so long that an attach's batches, whose
// load hook waits for it, took longer each as more methods were traced.
const int MANY_CHILDREN = 16;

struct ChildIndex {
  // The table the maps describe.
  const FrameTable* table = nullptr;
  // (frame, code point) to child, for the frames with many children.
  XMap<long, int> children{1000};
  // Each of those frames to its last child, where the next one is linked.
  XMap<int, int> lastChild{100};
};

// Made at load, never destroyed: JVM threads may reach it until exit.
ChildIndex* ourChildIndex = new ChildIndex();

long childKey(int frame, int codePoint) {
  return (static_cast<long>(frame) << 32) | static_cast<unsigned int>(codePoint);
}

ChildIndex& childIndex() {
  if (ourChildIndex->table != ourFrameTable) {
    ourChildIndex->children.clearMap();
    ourChildIndex->lastChild.clearMap();
    ourChildIndex->table = ourFrameTable;
  }
  return *ourChildIndex;
}

void indexChildren(ChildIndex& index, int frame, int firstChild) {
  int last = -1;
  for (int child = firstChild; child >= 0;) {
    FrameRecord* row = frameRow(child, true);
    index.children.put(childKey(frame, row->codePoint), child);
    last = child;
    child = row->nextSibling;
  }
  index.lastChild.put(frame, last);
}

}  // namespace

// Made at load, never destroyed: JVM threads may reach them until exit.
XMap<jmethodID, int>* ourMethodID2MethodIndex = new XMap<jmethodID, int>(1000);
XMap<MethodAndLocation, int>* ourMethodAndLocation2Line = new XMap<MethodAndLocation, int>(1000);

int XFrameStorage::ourVMStartFrame = -1;
int XFrameStorage::ourUnknownAllocatorFrame = -1;
int XFrameStorage::ourUnsampledThreadFrame = -1;
int XFrameStorage::ourContinuationEntryMethods[2] = {0, 0};

StackLocal::StackLocal(int variableSlot, const char* variableName)
    : slot(variableSlot), name(StringPool::getStrIDImpl(variableName, false)) {}

int XFrameStorage::getChild(int frame, int codePoint) {
  if (frame < 0) Logger::error("assertion failed", SOURCE, __LINE__);
  FrameRecord* parent = frameRow(frame, true);
  ChildIndex& index = childIndex();
  int last = index.lastChild.get(frame, -1);
  bool indexed = last >= 0;
  if (indexed) {
    int child = index.children.get(childKey(frame, codePoint), -1);
    if (child >= 0) return child;
  } else {
    int children = 0;
    for (int child = parent->firstChild; child >= 0;) {
      FrameRecord* row = frameRow(child, true);
      if (row->codePoint == codePoint) return child;
      last = child;
      children++;
      child = row->nextSibling;
    }
    indexed = children >= MANY_CHILDREN;
    if (indexed) indexChildren(index, frame, parent->firstChild);
  }
  int created = ourFrameTable->pool.nextIndex();
  if (created < 0) Logger::error("assertion failed", SOURCE, __LINE__);
  FrameRecord* row = frameRow(created, true);
  // Rows may have moved when the chunk list grew.
  parent = frameRow(frame, true);
  int stamp = ourDB->currentStamp;
  row->stamp = stamp;
  row->parent = frame;
  row->codePoint = codePoint;
  parent->stamp = stamp;
  if (last < 0) {
    parent->firstChild = created;
  } else {
    FrameRecord* previous = frameRow(last, true);
    previous->nextSibling = created;
    previous->stamp = stamp;
  }
  if (indexed) {
    index.children.put(childKey(frame, codePoint), created);
    index.lastChild.put(frame, created);
  }
  return created;
}

int XFrameStorage::getChild(int frame, int method, int line) {
  return getChild(frame, CodePointStorage::getCodePoint(method, line));
}

int XFrameStorage::getMethodFlags(int method) { return methodFlags(method); }

int XFrameStorage::getPseudoFrame(int* stored, const char* methodName) {
  if (*stored != -1) return *stored;
  XStringImpl<char> empty;
  int method = XMethod::getByName(empty, XStringImpl<char>(methodName), XStringImpl<char>("()"), empty, empty, false);
  *stored = getChild(0, method, 0);
  return *stored;
}

int XFrameStorage::findContinuationEntry(int frame) {
  if (ourContinuationEntryMethods[0] == 0 && ourContinuationEntryMethods[1] == 0) return 0;
  for (int current = frame; current > 0; current = frameRow(current, true)->parent) {
    int method = getMethodOfFrame(current);
    if (method == ourContinuationEntryMethods[0] || method == ourContinuationEntryMethods[1]) return current;
  }
  return 0;
}

int XFrameStorage::getMethodOfFrame(int frame) {
  if (frame <= 0) return 0;
  return CodePointStorage::getMethod(frameRow(frame, true)->codePoint);
}

bool XFrameStorage::isRecursive(int frame) {
  if (frame <= 0) return false;
  int method = getMethodOfFrame(frame);
  for (int parent = frameRow(frame, true)->parent; parent > 0; parent = frameRow(parent, true)->parent) {
    if (getMethodOfFrame(parent) == method) return true;
  }
  return false;
}

int XFrameStorage::findInstrumentedMethod(int frame) {
  if (frame <= 0) return 0;
  int current = frame;
  while (current > 0 && (methodFlags(getMethodOfFrame(current)) & METHOD_FLAG_PROBE_CALLBACK) == 0) {
    current = frameRow(current, true)->parent;
  }
  if (current <= 0) return frame;
  while (current > 0 && (methodFlags(getMethodOfFrame(current)) & METHOD_FLAG_PROBE_CALLBACK) != 0) {
    current = frameRow(current, true)->parent;
  }
  return current > 0 ? current : 0;
}

int XFrameStorage::getLineNumber(jmethodID id, int method, jlocation location) {
  if (location < 0) return 0;
  MethodAndLocation key(method, location);
  int known = ourMethodAndLocation2Line->get(key, 0);
  if (known != 0) return known < 0 ? 0 : known;
  jint count = 0;
  jvmtiLineNumberEntry* table = nullptr;
  jvmtiError error = ourJVMTI->GetLineNumberTable(id, &count, &table);
  if (error != JVMTI_ERROR_NONE || table == nullptr || count <= 0 || location < table[0].start_location) {
    if (error == JVMTI_ERROR_NONE && table != nullptr) ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(table));
    ourMethodAndLocation2Line->put(key, -1);
    return 0;
  }
  int chosen = count - 1;
  for (int i = 0; i < count; i++) {
    if (table[i].start_location > location) {
      chosen = i - 1;
      break;
    }
  }
  int line = table[chosen].line_number;
  ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(table));
  ourMethodAndLocation2Line->put(key, line == 0 ? -1 : line);
  if (line < 0) Logger::error("assertion failed", SOURCE, __LINE__);
  return line;
}

XStringImpl<char> cutLambdaSuffix(const XStringImpl<char>& className) {
  if (className.indexOf("$$Lambda$") < 0) return className;
  int dot = -1;
  for (int i = className.length - 1; i >= 0; i--) {
    if (className.text[i] == '.') {
      dot = i;
      break;
    }
  }
  if (dot < 0 || !isDigits(className, dot + 1)) return className;
  return className.substring(0, dot);
}

int XFrameStorage::getMethodById(JNIEnv* env, jmethodID id) {
  if (id == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  int known = ourMethodID2MethodIndex->get(id, 0);
  if (known != 0) return known;

  XStringImpl<char> methodName("<unknown>");
  XStringImpl<char> parameters("()");
  XStringImpl<char> returnType;
  XStringImpl<char> className("<unknown>");
  XStringImpl<char> sourceName;
  char* name = nullptr;
  char* signature = nullptr;
  if (ourJVMTI->GetMethodName(id, &name, &signature, nullptr) == JVMTI_ERROR_NONE) {
    if (name == nullptr || signature == nullptr) Logger::error("assertion failed", SOURCE, __LINE__);
    methodName = XStringImpl<char>(name);
    XStringImpl<char> descriptor(signature);
    parameters = SignatureUtil::convertMethodSignatureToParameters(descriptor);
    returnType = SignatureUtil::getReturnTypeFromMethodSignature(descriptor);
    ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(name));
    ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(signature));
  }
  jclass klass = nullptr;
  if (ourJVMTI->GetMethodDeclaringClass(id, &klass) == JVMTI_ERROR_NONE) {
    if (klass == nullptr) Logger::error("assertion failed", SOURCE, __LINE__);
    className = cutLambdaSuffix(getClassNameJvmti(klass, "<unknown>"));
    char* source = nullptr;
    if (ourJVMTI->GetSourceFileName(klass, &source) == JVMTI_ERROR_NONE) {
      if (source == nullptr) Logger::error("assertion failed", SOURCE, __LINE__);
      sourceName = XStringImpl<char>(source);
      ourJVMTI->Deallocate(reinterpret_cast<unsigned char*>(source));
    }
    if (env != nullptr) env->DeleteLocalRef(klass);
  }
  jboolean isNative = JNI_FALSE;
  ourJVMTI->IsMethodNative(id, &isNative);
  int index = XMethod::getByName(className, methodName, parameters, returnType, sourceName, isNative == JNI_TRUE);
  if (index == 0) Logger::error("assertion failed", SOURCE, __LINE__);
  ourMethodID2MethodIndex->put(id, index);
  if (className == "jdk.internal.vm.Continuation") {
    if (methodName == "enterSpecial") ourContinuationEntryMethods[0] = index;
    if (methodName == "enter") ourContinuationEntryMethods[1] = index;
  }
  return index;
}

int XFrameStorage::fillCurrentFrameJVMTIForSampling(JNIEnv* env, const jvmtiStackInfo& stack) {
  return fillFromFrames(env, stack.frame_buffer, stack.frame_count, true, nullptr);
}

int XFrameStorage::fillCurrentFrameForAsyncSampling(JNIEnv* env, int count, AsyncCallFrame* frames) {
  int frame = 0;
  int line = 0;
  for (int i = count - 1; i >= 0; i--) {
    jmethodID id = frames[i].method_id;
    if (id == nullptr) continue;
    int method = getMethodById(env, id);
    if (method == 0) Logger::error("assertion failed", SOURCE, __LINE__);
    if ((methodFlags(method) & METHOD_FLAG_AGENT) != 0) continue;
    frame = getChild(frame, method, line);
    line = getLineNumber(id, method, frames[i].lineno);
  }
  if (frame > 0 && line > 0) frame = getChild(frame, ownLineNumberMethod, line);
  return frame;
}

int XFrameStorage::fillCurrentFrameJvmtiForRoots(JNIEnv* env, const jvmtiStackInfo& stack,
                                                 XMap<jmethodID, XVector<StackLocal*, 10>*>* locals) {
  if (locals == nullptr) Logger::error("assertion failed: value is NULL", SOURCE, __LINE__);
  return fillFromFrames(env, stack.frame_buffer, stack.frame_count, false, locals);
}

XStringImpl<char> XFrameStorage::getMethodDescription(int method) {
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  if (method < 0) Logger::error("assertion failed", SOURCE, __LINE__);
  XStringImpl<char> text("method #");
  text.appendLong(method);
  text.append(XStringImpl<char>(": "));
  appendMethodText(text, method);
  return text;
}

XStringImpl<char> XFrameStorage::getMethodDescriptionByFrame(int frame) {
  return getMethodDescription(getMethodOfFrame(frame));
}

XStringImpl<char> XFrameStorage::getStackTraceByFrame(int frame) {
  XStringImpl<char> text("stack for frame ");
  text.appendLong(frame);
  text.append(XStringImpl<char>(":\n"));
  if (ourDB == nullptr) Logger::error("db is NULL", SOURCE, __LINE__);
  for (int current = frame; current > 0; current = frameRow(current, true)->parent) {
    int method = getMethodOfFrame(current);
    text.append(XStringImpl<char>(" #"));
    text.appendLong(method);
    text.append(XStringImpl<char>(" "));
    appendMethodText(text, method);
    text.append(XStringImpl<char>("\n"));
  }
  text.append(XStringImpl<char>("\n"));
  return text;
}

void XFrameStorage::reset() {
  ourChildIndex->children.clearMap();
  ourChildIndex->lastChild.clearMap();
  ourChildIndex->table = nullptr;
  ourMethodID2MethodIndex->clearMap();
  ourMethodAndLocation2Line->clearMap();
  ourVMStartFrame = -1;
  ourUnknownAllocatorFrame = -1;
  ourUnsampledThreadFrame = -1;
  ourContinuationEntryMethods[0] = 0;
  ourContinuationEntryMethods[1] = 0;
}
