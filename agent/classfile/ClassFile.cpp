// Parsing, writing, queries and find-or-create of a class file; see
// ClassFile.h.
#include "classfile/ClassFile.h"

#include <cstdlib>
#include <cstring>

#include "classfile/AttributeInfoReader.h"
#include "classfile/Check.h"
#include "classfile/CodeAttribute.h"
#include "classfile/SimpleAttributes.h"

static const char* const SOURCE = "ClassFile";

ClassFile::ClassFile(DataInput& in)
    : magic(0),
      majorVersion(0),
      minorVersion(0),
      accessFlags(0),
      thisClass(0),
      superClass(0),
      interfacesCount(0),
      interfaces(nullptr),
      utf8Indexes(10),
      classIndexes(10),
      stringIndexes(3),
      intIndexes(3),
      longIndexes(3),
      numbersIndexed(false),
      refIndexes(10),
      loggedTexts(10),
      broken(false) {
  try {
    parse(in);
  } catch (const ClassFormatMismatch&) {
    // Logged where found; what was read so far is freed with the class.
    broken = true;
  } catch (...) {
    releaseAll();
    throw;
  }
}

ClassFile::~ClassFile() { releaseAll(); }

void ClassFile::releaseAll() {
  delete[] interfaces;
  interfaces = nullptr;
  interfacesCount = 0;
  deleteOwned(constantPool);
  deleteOwned(attributes);
  deleteOwned(methods);
  deleteOwned(fields);
  for (int i = 0; i < utf8Keys.length; i++) std::free(utf8Keys.items[i]);
  utf8Keys.clear();
}

void ClassFile::parse(DataInput& in) {
  magic = in.readInt();
  minorVersion = in.readUnsignedShort();
  majorVersion = in.readUnsignedShort();
  int count = in.readUnsignedShort();
  constantPool.push(nullptr);
  for (int i = 1; i < count;) {
    ConstantPoolInfo* entry = ConstantPoolInfoReader::create(in);
    if (entry == nullptr) {
      broken = true;
      return;
    }
    constantPool.push(entry);
    if (entry->tag == ConstantLongInfo::TAG || entry->tag == ConstantDoubleInfo::TAG) {
      constantPool.push(nullptr);
      i += 2;
    } else {
      i += 1;
    }
  }
  accessFlags = in.readUnsignedShort();
  thisClass = in.readUnsignedShort();
  CF_CHECK(thisClass > 0, SOURCE);
  superClass = in.readUnsignedShort();
  int declaredInterfaces = in.readUnsignedShort();
  interfaces = new int[declaredInterfaces > 0 ? declaredInterfaces : 1];
  for (int i = 0; i < declaredInterfaces; i++) {
    int index = in.readUnsignedShort();
    CF_CHECK(index >= 1, SOURCE);
    interfaces[i] = index;
    interfacesCount = i + 1;
  }
  int fieldCount = in.readUnsignedShort();
  for (int i = 0; i < fieldCount; i++) fields.push(new FieldInfo(in, constantPool));
  int methodCount = in.readUnsignedShort();
  for (int i = 0; i < methodCount; i++) methods.push(new MethodInfo(in, constantPool));
  int attributeCount = in.readUnsignedShort();
  for (int i = 0; i < attributeCount; i++) attributes.push(AttributeInfoReader::create(in, constantPool));
  if (majorVersion >= 50) {
    for (int i = 0; i < methods.length; i++) methods.items[i]->parseStackMapTable(this);
  }
}

void ClassFile::writeClass(DataOutput& out) {
  resolveDeferredFrameClasses();
  int poolLength = constantPool.length;
  // The count is written as 16 bits: a longer pool would reach the JVM cut
  // short and malformed.
  CF_CHECK(poolLength <= MAX_CONSTANT_POOL_LENGTH, SOURCE);
  out.writeInt(magic);
  out.writeUnsignedShort(minorVersion);
  out.writeUnsignedShort(majorVersion);
  out.writeUnsignedShort(constantPool.length);
  for (int i = 1; i < constantPool.length;) {
    ConstantPoolInfo* entry = constantPool.items[i];
    CF_CHECK_NOT_NULL(entry, SOURCE);
    entry->writeTo(out);
    i += entry->tag == ConstantLongInfo::TAG || entry->tag == ConstantDoubleInfo::TAG ? 2 : 1;
  }
  out.writeUnsignedShort(accessFlags);
  out.writeUnsignedShort(thisClass);
  out.writeUnsignedShort(superClass);
  out.writeUnsignedShort(interfacesCount);
  for (int i = 0; i < interfacesCount; i++) out.writeUnsignedShort(interfaces[i]);
  out.writeUnsignedShort(fields.length);
  for (int i = 0; i < fields.length; i++) fields.items[i]->writeTo(out);
  out.writeUnsignedShort(methods.length);
  for (int i = 0; i < methods.length; i++) methods.items[i]->writeTo(out);
  out.writeUnsignedShort(attributes.length);
  for (int i = 0; i < attributes.length; i++) attributes.items[i]->write(out);
  // The pool count is written first: an entry added while writing would
  // make the class unreadable.
  CF_CHECK(constantPool.length == poolLength, SOURCE);
}

// ---------------------------------------------------------------- queries

bool ClassFile::hasName(const AttributeInfo* attribute, const XStringImpl<char>& name) const {
  return poolEntry<ConstantUtf8Info>(constantPool, attribute->attributeNameIndex, SOURCE, __LINE__)->equals(name);
}

const XStringImpl<char>& ClassFile::getConstantClassSignature(int index) const {
  return poolEntry<ConstantClassInfo>(constantPool, index, SOURCE, __LINE__)->getName(constantPool);
}

const XStringImpl<char>& ClassFile::getSignature() const { return getConstantClassSignature(thisClass); }

const XStringImpl<char>* ClassFile::getSuperClassSignature() const {
  if (superClass == 0) return nullptr;
  return &getConstantClassSignature(superClass);
}

XStringImpl<char> ClassFile::getSourceName() const {
  for (int i = 0; i < attributes.length; i++) {
    if (hasName(attributes.items[i], SourceFileAttribute::NAME)) {
      return static_cast<const SourceFileAttribute*>(attributes.items[i])->getSourceName(constantPool);
    }
  }
  return XStringImpl<char>();
}

bool ClassFile::hasDirectInterface(const XStringImpl<char>& name) const {
  for (int i = 0; i < interfacesCount; i++) {
    const XStringImpl<char>& interfaceName = getConstantClassSignature(interfaces[i]);
    if (interfaceName.length == name.length && std::memcmp(interfaceName.text, name.text, name.length) == 0) {
      return true;
    }
  }
  return false;
}

void ClassFile::fillInterfaceNames(XVectorSafe<XStringImpl<char> >* out) const {
  for (int i = 0; i < interfacesCount; i++) out->push(getConstantClassSignature(interfaces[i]));
}

static bool sameBytes(const XStringImpl<char>& a, const XStringImpl<char>& b) {
  return a.length == b.length && std::memcmp(a.text, b.text, a.length) == 0;
}

MethodInfo* ClassFile::findMethod(const XStringImpl<char>& name, const XStringImpl<char>& descriptor) {
  for (int i = 0; i < methods.length; i++) {
    MethodInfo* method = methods.items[i];
    if (sameBytes(method->getName(), name) && sameBytes(method->getDescriptor(), descriptor)) return method;
  }
  return nullptr;
}

MethodInfo* ClassFile::findFirstMethod(const XStringImpl<char>& name, bool* several) {
  CF_CHECK_NOT_NULL(several, SOURCE);
  *several = false;
  MethodInfo* first = nullptr;
  for (int i = 0; i < methods.length; i++) {
    if (!sameBytes(methods.items[i]->getName(), name)) continue;
    if (first != nullptr) {
      *several = true;
      break;
    }
    first = methods.items[i];
  }
  return first;
}

// ---------------------------------------------------------------- find-or-create

int ClassFile::append(ConstantPoolInfo* entry) {
  int index = constantPool.length;
  constantPool.push(entry);
  return index;
}

// The first entry of kind T from slot 1 on that matches, or 0.
template <class T, class Match>
static int findEntry(const ConstantPool& pool, Match match) {
  for (int i = 1; i < pool.length; i++) {
    ConstantPoolInfo* entry = pool.items[i];
    if (entry != nullptr && entry->tag == T::TAG && match(static_cast<T*>(entry))) return i;
  }
  return 0;
}

int ClassFile::findOrCreateUtf8(const XStringImpl<char>& text) {
  int slot = utf8Indexes.get_index(text.text);
  if (slot >= 0) {
    // Keys are C strings and texts may have been patched since: the entry
    // must still hold exactly this text.
    int cached = utf8Indexes.values[slot];
    ConstantPoolInfo* entry = cached > 0 && cached < constantPool.length ? constantPool.items[cached] : nullptr;
    if (entry != nullptr && entry->tag == ConstantUtf8Info::TAG && static_cast<ConstantUtf8Info*>(entry)->equals(text)) {
      return cached;
    }
  }
  int index = findEntry<ConstantUtf8Info>(constantPool, [&](ConstantUtf8Info* e) { return e->equals(text); });
  if (index == 0) index = append(new ConstantUtf8Info(text));
  if (slot >= 0) {
    utf8Indexes.values[slot] = index;
  } else {
    char* key = x_strdup(text.text);
    utf8Keys.push(key);
    utf8Indexes.put(key, index);
  }
  return index;
}

int ClassFile::findOrCreateConstantClass(int nameIndex) {
  CF_CHECK(nameIndex > 0, SOURCE);
  int cached = classIndexes.get(nameIndex, 0);
  if (cached > 0) return cached;
  int index = findEntry<ConstantClassInfo>(constantPool, [&](ConstantClassInfo* e) { return e->nameIndex == nameIndex; });
  if (index == 0) {
    classIndexes.put(nameIndex, constantPool.length);
    return append(new ConstantClassInfo(nameIndex));
  }
  classIndexes.put(nameIndex, index);
  return index;
}

int ClassFile::findOrCreateStringInfo(const XStringImpl<char>& text) {
  int utf8 = findOrCreateUtf8(text);
  int cached = stringIndexes.get(utf8, 0);
  if (cached > 0) return cached;
  int index = findEntry<ConstantStringInfo>(constantPool, [&](ConstantStringInfo* e) { return e->stringIndex == utf8; });
  if (index == 0) {
    stringIndexes.put(utf8, constantPool.length);
    return append(new ConstantStringInfo(utf8));
  }
  stringIndexes.put(utf8, index);
  return index;
}

static long refKey(int tag, int first, int second) {
  return static_cast<long>(tag) << 56 | static_cast<long>(first & 0xFFFFFFF) << 28 | (second & 0xFFFFFFF);
}

int ClassFile::findOrCreateNameAndType(int nameIndex, int descriptorIndex) {
  CF_CHECK(nameIndex > 0, SOURCE);
  CF_CHECK(descriptorIndex > 0, SOURCE);
  long key = refKey(ConstantNameAndTypeInfo::TAG, nameIndex, descriptorIndex);
  int index = refIndexes.get(key, 0);
  if (index != 0) return index;
  index = findEntry<ConstantNameAndTypeInfo>(
      constantPool, [&](ConstantNameAndTypeInfo* e) { return e->equals(nameIndex, descriptorIndex); });
  if (index == 0) index = append(new ConstantNameAndTypeInfo(nameIndex, descriptorIndex));
  refIndexes.put(key, index);
  return index;
}

int ClassFile::findOrCreateMethodRef(int classIndex, int nameIndex, int descriptorIndex) {
  CF_CHECK(classIndex > 0, SOURCE);
  CF_CHECK(nameIndex > 0, SOURCE);
  CF_CHECK(descriptorIndex > 0, SOURCE);
  int nameAndType = findOrCreateNameAndType(nameIndex, descriptorIndex);
  long key = refKey(ConstantMethodRefInfo::TAG, classIndex, nameAndType);
  int index = refIndexes.get(key, 0);
  if (index != 0) return index;
  index = findEntry<ConstantMethodRefInfo>(
      constantPool, [&](ConstantMethodRefInfo* e) { return e->equals(classIndex, nameAndType); });
  if (index == 0) index = append(new ConstantMethodRefInfo(classIndex, nameAndType));
  refIndexes.put(key, index);
  return index;
}

int ClassFile::findOrCreateMethodRef(const XStringImpl<char>& className, const XStringImpl<char>& methodName,
                                     const XStringImpl<char>& descriptor) {
  int descriptorIndex = findOrCreateUtf8(descriptor);
  int nameIndex = findOrCreateUtf8(methodName);
  int classIndex = findOrCreateConstantClass(findOrCreateUtf8(className));
  return findOrCreateMethodRef(classIndex, nameIndex, descriptorIndex);
}

void ClassFile::indexNumbers() {
  numbersIndexed = true;
  for (int i = 1; i < constantPool.length; i++) {
    ConstantPoolInfo* entry = constantPool.items[i];
    if (entry == nullptr) continue;
    if (entry->tag == ConstantIntInfo::TAG) {
      int value = static_cast<ConstantIntInfo*>(entry)->value;
      if (intIndexes.get(value, 0) == 0) intIndexes.put(value, i);
    } else if (entry->tag == ConstantLongInfo::TAG) {
      long value = static_cast<ConstantLongInfo*>(entry)->value;
      if (longIndexes.get(value, 0) == 0) longIndexes.put(value, i);
    }
  }
}

int ClassFile::findOrCreateIntInfo(int value) {
  if (!numbersIndexed) indexNumbers();
  int index = intIndexes.get(value, 0);
  if (index != 0) return index;
  index = append(new ConstantIntInfo(value));
  intIndexes.put(value, index);
  return index;
}

int ClassFile::findOrCreateLongInfo(long value) {
  if (!numbersIndexed) indexNumbers();
  int index = longIndexes.get(value, 0);
  if (index != 0) return index;
  index = append(new ConstantLongInfo(value));
  constantPool.push(nullptr);
  longIndexes.put(value, index);
  return index;
}

int ClassFile::findOrCreateMethod(const XStringImpl<char>& name, const XStringImpl<char>& descriptor, int flags) {
  CF_CHECK(flags >= 0, SOURCE);
  int nameIndex = findOrCreateUtf8(name);
  int descriptorIndex = findOrCreateUtf8(descriptor);
  for (int i = 0; i < methods.length; i++) {
    if (methods.items[i]->equals(nameIndex, descriptorIndex)) return i;
  }
  methods.push(new MethodInfo(flags, nameIndex, descriptorIndex, constantPool));
  return methods.length - 1;
}

// ---------------------------------------------------------------- frame classes

int ClassFile::findUtf8(const XStringImpl<char>& text) {
  int slot = utf8Indexes.get_index(text.text);
  if (slot >= 0) {
    int cached = utf8Indexes.values[slot];
    ConstantPoolInfo* entry = cached > 0 && cached < constantPool.length ? constantPool.items[cached] : nullptr;
    if (entry != nullptr && entry->tag == ConstantUtf8Info::TAG && static_cast<ConstantUtf8Info*>(entry)->equals(text)) {
      return cached;
    }
  }
  return findEntry<ConstantUtf8Info>(constantPool, [&](ConstantUtf8Info* e) { return e->equals(text); });
}

int ClassFile::frameClassPayload(const XStringImpl<char>& name) {
  for (int k = 0; k < deferredClasses.length; k++) {
    if (sameBytes(deferredClasses.items[k], name)) {
      return deferredResolved.items[k] > 0 ? deferredResolved.items[k] : -2 - k;
    }
  }
  int nameIndex = findUtf8(name);
  if (nameIndex > 0) {
    int cached = classIndexes.get(nameIndex, 0);
    if (cached > 0) return cached;
    int index =
        findEntry<ConstantClassInfo>(constantPool, [&](ConstantClassInfo* e) { return e->nameIndex == nameIndex; });
    if (index > 0) {
      classIndexes.put(nameIndex, index);
      return index;
    }
  }
  deferredClasses.push(name);
  deferredResolved.push(0);
  return -2 - (deferredClasses.length - 1);
}

const XStringImpl<char>& ClassFile::getFrameClassName(int payload) const {
  if (VerificationType::isDeferredClass(payload)) return deferredClasses[-2 - payload];
  return getConstantClassSignature(payload);
}

static void substituteIn(XVector<VerificationType, 10>& types, int from, int to) {
  for (int i = 0; i < types.length; i++) {
    if (types.items[i].tag == VerificationType::Object && types.items[i].payload == from) types.items[i].payload = to;
  }
}

void ClassFile::substituteFramePayload(int from, int to) {
  for (int m = 0; m < methods.length; m++) {
    CodeAttribute* code = methods.items[m]->getCodeAttribute();
    if (code == nullptr) continue;
    for (int f = 0; f < code->frames.length; f++) {
      substituteIn(code->frames.items[f]->locals, from, to);
      substituteIn(code->frames.items[f]->stack, from, to);
    }
    substituteIn(code->addedVariables, from, to);
  }
}

// Resolves the first deferred class that a written frame of code names;
// returns whether it did.
bool ClassFile::resolveOneDeferredFrameClass(CodeAttribute* code) {
  if (!code->hasStackMaps) return false;
  for (int f = 1; f < code->frames.length; f++) {
    int deferred = 0;
    code->frames.items[f]->forEachWrittenType(code->frames.items[f - 1], [&](const VerificationType& type) {
      if (deferred == 0 && type.tag == VerificationType::Object && VerificationType::isDeferredClass(type.payload)) {
        deferred = type.payload;
      }
    });
    if (deferred == 0) continue;
    int k = -2 - deferred;
    int index = findOrCreateConstantClass(findOrCreateUtf8(deferredClasses[k]));
    deferredResolved[k] = index;
    substituteFramePayload(deferred, index);
    return true;
  }
  return false;
}

void ClassFile::resolveDeferredFrameClasses(CodeAttribute* only) {
  if (deferredClasses.length == 0) return;
  // A resolution can make two frames equal that were not, which only ever
  // shortens encodings; repeat until no written frame names a deferred class.
  if (only != nullptr) {
    while (resolveOneDeferredFrameClass(only)) {
    }
    return;
  }
  for (int m = 0; m < methods.length; m++) {
    CodeAttribute* code = methods.items[m]->getCodeAttribute();
    if (code == nullptr) continue;
    if (resolveOneDeferredFrameClass(code)) m = -1;
  }
}
