// Methods; see MethodInfo.h.
#include "classfile/MethodInfo.h"

#include "classfile/AttributeInfoReader.h"
#include "classfile/Check.h"
#include "classfile/CodeAttribute.h"
#include "classfile/RawAttributes.h"
#include "classfile/SimpleAttributes.h"

static const char* const SOURCE = "MethodInfo";

MethodInfo::MethodInfo(DataInput& in, ConstantPool& pool) : constantPool(pool) {
  accessFlags = in.readUnsignedShort();
  nameIndex = in.readUnsignedShort();
  descriptorIndex = in.readUnsignedShort();
  try {
    int count = in.readUnsignedShort();
    for (int i = 0; i < count; i++) attributes.push(AttributeInfoReader::create(in, pool));
  } catch (...) {
    deleteOwned(attributes);
    throw;
  }
}

MethodInfo::MethodInfo(int accessFlags, int nameIndex, int descriptorIndex, ConstantPool& pool)
    : accessFlags(accessFlags), nameIndex(nameIndex), descriptorIndex(descriptorIndex), constantPool(pool) {
  CF_CHECK(accessFlags >= 0, SOURCE);
  CF_CHECK(nameIndex > 0, SOURCE);
  CF_CHECK(descriptorIndex > 0, SOURCE);
}

MethodInfo::~MethodInfo() { deleteOwned(attributes); }

bool MethodInfo::hasName(const AttributeInfo* attribute, const XStringImpl<char>& name) const {
  return poolEntry<ConstantUtf8Info>(constantPool, attribute->attributeNameIndex, SOURCE, __LINE__)->equals(name);
}

void MethodInfo::writeTo(DataOutput& out) {
  out.writeUnsignedShort(accessFlags);
  out.writeUnsignedShort(nameIndex);
  out.writeUnsignedShort(descriptorIndex);
  out.writeUnsignedShort(attributes.length);
  for (int i = 0; i < attributes.length; i++) {
    AttributeInfo* attribute = attributes.items[i];
    if (!hasName(attribute, CodeAttribute::NAME)) {
      attribute->write(out);
      continue;
    }
    CodeAttribute* code = static_cast<CodeAttribute*>(attribute);
    // Only a table encoded for this write is dropped again: a table kept as
    // read (a class without frames) must survive later writes.
    bool added = code->addStackMapTableAttributeBeforeWrite();
    code->write(out);
    if (added) code->removeAttributes(StackMapTableAttribute::NAME);
  }
}

bool MethodInfo::equals(int nameIdx, int descriptorIdx) const {
  CF_CHECK(nameIdx > 0, SOURCE);
  CF_CHECK(descriptorIdx > 0, SOURCE);
  return nameIndex == nameIdx && descriptorIndex == descriptorIdx;
}

const XStringImpl<char>& MethodInfo::getName() const { return poolUtf8(constantPool, nameIndex, SOURCE, __LINE__); }

const XStringImpl<char>& MethodInfo::getDescriptor() const {
  return poolUtf8(constantPool, descriptorIndex, SOURCE, __LINE__);
}

bool MethodInfo::isVoid() const {
  const XStringImpl<char>& descriptor = getDescriptor();
  return descriptor.length >= 2 && XStringImpl<char>::endsWith(descriptor.text, ")V");
}

XStringImpl<char> MethodInfo::getReturnType() const {
  const XStringImpl<char>& descriptor = getDescriptor();
  int close = -1;
  for (int i = descriptor.length - 1; i >= 0; i--) {
    if (descriptor.text[i] == ')') {
      close = i;
      break;
    }
  }
  return descriptor.substring(close + 1, descriptor.length);
}

void MethodInfo::getParameterTypesBySignature(const XStringImpl<char>& descriptor,
                                              XVectorSafe<XStringImpl<char> >* out) {
  CF_CHECK_NOT_NULL(out, SOURCE);
  int n = descriptor.length;
  if (n == 0) return;
  int end = -1;
  for (int i = n - 1; i >= 0; i--) {
    if (descriptor.text[i] == ')') {
      end = i;
      break;
    }
  }
  if (end < 0) return;
  int i = 1;
  while (i < end) {
    XStringImpl<char> type;
    char c = descriptor.charAt(i);
    type.appendChar(c);
    if (c == '[') {
      while ((c = descriptor.charAt(++i)) == '[') type.appendChar(c);
      type.appendChar(c);
    }
    if (c == 'L') {
      while ((c = descriptor.charAt(++i)) != ';') type.appendChar(c);
      type.appendChar(';');
    }
    out->push(type);
    i++;
  }
}

void MethodInfo::getParameterTypes(XVectorSafe<XStringImpl<char> >* out) const {
  getParameterTypesBySignature(getDescriptor(), out);
}

CodeAttribute* MethodInfo::getCodeAttribute() const {
  for (int i = 0; i < attributes.length; i++) {
    if (hasName(attributes.items[i], CodeAttribute::NAME)) return static_cast<CodeAttribute*>(attributes.items[i]);
  }
  return nullptr;
}

CodeAttribute* MethodInfo::createCodeAttribute() {
  for (int i = 1; i < constantPool.length; i++) {
    ConstantPoolInfo* entry = constantPool.items[i];
    if (entry == nullptr || entry->tag != ConstantUtf8Info::TAG) continue;
    if (!static_cast<ConstantUtf8Info*>(entry)->equals(CodeAttribute::NAME)) continue;
    CodeAttribute* code = new CodeAttribute(constantPool, i);
    attributes.push(code);
    return code;
  }
  Logger::error("assertion failed", SOURCE, __LINE__);
}

void MethodInfo::copyAttributesFrom(MethodInfo* source) {
  CF_CHECK_NOT_NULL(source, SOURCE);
  XVector<unsigned char, 10> bytes(256);
  DataOutput out(bytes);
  source->writeTo(out);
  deleteOwned(attributes);
  DataInput in(bytes);
  in.readUnsignedShort();
  in.readUnsignedShort();
  in.readUnsignedShort();
  int count = in.readUnsignedShort();
  for (int i = 0; i < count; i++) attributes.push(AttributeInfoReader::create(in, constantPool));
}

void MethodInfo::fillExceptions(XVectorSafe<XStringImpl<char> >* out) const {
  CF_CHECK_NOT_NULL(out, SOURCE);
  for (int i = 0; i < attributes.length; i++) {
    if (hasName(attributes.items[i], ExceptionsAttribute::NAME)) {
      static_cast<const ExceptionsAttribute*>(attributes.items[i])->fillExceptions(&constantPool, out);
    }
  }
}

void MethodInfo::parseStackMapTable(ClassFile* classFile) {
  CF_CHECK_NOT_NULL(classFile, SOURCE);
  CodeAttribute* code = getCodeAttribute();
  if (code != nullptr) code->parseStackMapTable(classFile, this);
}

bool MethodInfo::hasMatchingAnnotation(const XStringImpl<char>& pattern) const {
  return AnnotationsAttribute::hasMatchingAnnotation(pattern, &attributes, &constantPool);
}
