// Reading and writing a Code attribute, its nested attributes and its
// stack-map frames; see CodeAttribute.h.
#include "classfile/CodeAttribute.h"

#include <cstring>

#include "classfile/AttributeInfoReader.h"
#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/LineNumberTableAttribute.h"
#include "classfile/LocalVariableTables.h"
#include "classfile/MethodInfo.h"
#include "classfile/RawAttributes.h"

static const char* const SOURCE = "CodeAttribute";

const XStringImpl<char> CodeAttribute::NAME("Code");

CodeAttribute::CodeAttribute(DataInput& in, ConstantPool& pool, int nameIndex, int length)
    : AttributeInfo(nameIndex, length),
      maxStack(0),
      maxLocals(0),
      codeLength(0),
      code(nullptr),
      constantPool(pool),
      stackMapTableNameIndex(-1),
      hasStackMaps(false),
      classFile(nullptr) {
  try {
    maxStack = in.readUnsignedShort();
    maxLocals = in.readUnsignedShort();
    codeLength = in.readInt();
    CF_CHECK(codeLength >= 1 && codeLength <= 65535, SOURCE);
    code = new unsigned char[codeLength];
    in.readFully(code, codeLength);
    int entries = in.readUnsignedShort();
    for (int i = 0; i < entries; i++) {
      ExceptionTableElement entry;
      entry.startPc = in.readUnsignedShort();
      entry.endPc = in.readUnsignedShort();
      entry.handlerPc = in.readUnsignedShort();
      entry.catchType = in.readUnsignedShort();
      CF_CHECK(entry.startPc < entry.endPc, SOURCE);
      exceptionTable.push(new ExceptionTableElement(entry));
    }
    int count = in.readUnsignedShort();
    for (int i = 0; i < count; i++) attributes.push(AttributeInfoReader::create(in, pool));
  } catch (...) {
    releaseAll();
    throw;
  }
}

CodeAttribute::CodeAttribute(ConstantPool& pool, int nameIndex)
    : AttributeInfo(nameIndex, 13),
      maxStack(0),
      maxLocals(0),
      codeLength(1),
      code(new unsigned char[1]),
      constantPool(pool),
      stackMapTableNameIndex(-1),
      hasStackMaps(false),
      classFile(nullptr) {
  code[0] = 177;  // return
}

CodeAttribute::~CodeAttribute() { releaseAll(); }

void CodeAttribute::releaseAll() {
  delete[] code;
  code = nullptr;
  deleteOwned(attributes);
  deleteOwned(exceptionTable);
  deleteOwned(frames);
}

void CodeAttribute::writeTo(DataOutput& out) {
  out.writeUnsignedShort(maxStack);
  out.writeUnsignedShort(maxLocals);
  out.writeInt(codeLength);
  out.write(code, codeLength);
  out.writeUnsignedShort(exceptionTable.length);
  for (int i = 0; i < exceptionTable.length; i++) {
    const ExceptionTableElement* entry = exceptionTable.items[i];
    CF_CHECK_NOT_NULL(entry, SOURCE);
    out.writeUnsignedShort(entry->startPc);
    out.writeUnsignedShort(entry->endPc);
    out.writeUnsignedShort(entry->handlerPc);
    out.writeUnsignedShort(entry->catchType);
  }
  out.writeUnsignedShort(attributes.length);
  for (int i = 0; i < attributes.length; i++) attributes.items[i]->write(out);
}

bool CodeAttribute::hasName(const AttributeInfo* attribute, const XStringImpl<char>& name) const {
  return poolEntry<ConstantUtf8Info>(constantPool, attribute->attributeNameIndex, SOURCE, __LINE__)->equals(name);
}

AttributeInfo* CodeAttribute::findAttribute(const XStringImpl<char>& name) const {
  for (int i = 0; i < attributes.length; i++) {
    if (hasName(attributes.items[i], name)) return attributes.items[i];
  }
  return nullptr;
}

LineNumberTableAttribute* CodeAttribute::getLineNumberTable() const {
  return static_cast<LineNumberTableAttribute*>(findAttribute(LineNumberTableAttribute::NAME));
}

LocalVariableTableAttribute* CodeAttribute::getLocalVariableTable() const {
  return static_cast<LocalVariableTableAttribute*>(findAttribute(LocalVariableTableAttribute::NAME));
}

LocalVariableTypeTableAttribute* CodeAttribute::getLocalVariableTypeTable() const {
  return static_cast<LocalVariableTypeTableAttribute*>(findAttribute(LocalVariableTypeTableAttribute::NAME));
}

void CodeAttribute::removeAttributes(const XStringImpl<char>& name) {
  int i = 0;
  while (i < attributes.length) {
    AttributeInfo* attribute = attributes.items[i];
    if (!hasName(attribute, name)) {
      i++;
      continue;
    }
    attributes.removeRange(i, i + 1);
    setAttributeLength(attributeLength - 6 - attribute->attributeLength);
    delete attribute;
  }
}

void CodeAttribute::parseStackMapTable(ClassFile* owner, const MethodInfo* method) {
  CF_CHECK_NOT_NULL(owner, SOURCE);
  classFile = owner;
  hasStackMaps = classFile->getMajorVersion() > 49;
  if (!hasStackMaps) return;
  CF_CHECK(frames.length == 0, SOURCE);
  frames.push(new StackMapFrame(classFile, method));
  stackMapTableNameIndex = classFile->findOrCreateUtf8(StackMapTableAttribute::NAME);
  AttributeInfo* table = findAttribute(StackMapTableAttribute::NAME);
  if (table == nullptr) return;
  static_cast<StackMapTableAttribute*>(table)->parse(frames, classFile->getThisClass());
  removeAttributes(StackMapTableAttribute::NAME);
}

bool CodeAttribute::addStackMapTableAttributeBeforeWrite() {
  if (!hasStackMaps || frames.length < 2) return false;
  CF_CHECK(stackMapTableNameIndex >= 0, SOURCE);
  if (classFile != nullptr) classFile->resolveDeferredFrameClasses(this);
  XVector<unsigned char, 10> bytes;
  DataOutput out(bytes);
  out.writeUnsignedShort(frames.length - 1);
  for (int i = 1; i < frames.length; i++) frames.items[i]->writeTo(frames.items[i - 1], out);
  attributes.push(new StackMapTableAttribute(bytes.items, stackMapTableNameIndex, bytes.length));
  setAttributeLength(attributeLength + bytes.length + 6);
  return true;
}
