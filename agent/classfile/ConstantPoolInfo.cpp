// Reading and writing of the constant-pool entries; see ConstantPoolInfo.h.
#include "classfile/ConstantPoolInfo.h"

#include <cstring>

#include "classfile/Check.h"

static const char* const SOURCE = "ConstantPoolInfo";

const XStringImpl<char>& poolUtf8(const ConstantPool& pool, int index, const char* source, int line) {
  return poolEntry<ConstantUtf8Info>(pool, index, source, line)->value;
}

// ---------------------------------------------------------------- Utf8

ConstantUtf8Info::ConstantUtf8Info(DataInput& in) : ConstantPoolInfo(TAG) {
  length = in.readUnsignedShort();
  value = in.readString(length);
}

ConstantUtf8Info::ConstantUtf8Info(const XStringImpl<char>& text)
    : ConstantPoolInfo(TAG), value(text), length(text.length) {}

void ConstantUtf8Info::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeUnsignedShort(length);
  // A text cut short by a NUL cannot give its declared length: refused
  // rather than written as a wrong entry.
  CF_CHECK(length <= value.length, SOURCE);
  out.write(reinterpret_cast<const unsigned char*>(value.text), length);
}

void ConstantUtf8Info::setValue(const XStringImpl<char>& text) {
  value = text;
  length = text.length;
}

bool ConstantUtf8Info::equals(const char* text) const {
  CF_CHECK_NOT_NULL(text, SOURCE);
  size_t textLength = std::strlen(text);
  return static_cast<size_t>(length) == textLength && static_cast<size_t>(value.length) == textLength &&
         std::memcmp(value.text, text, textLength) == 0;
}

// ---------------------------------------------------------------- numbers

ConstantIntInfo::ConstantIntInfo(DataInput& in) : ConstantPoolInfo(TAG), value(in.readInt()) {}

void ConstantIntInfo::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeInt(value);
}

ConstantFloatInfo::ConstantFloatInfo(DataInput& in) : ConstantPoolInfo(TAG), bits(in.readInt()) {}

void ConstantFloatInfo::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeInt(bits);
}

ConstantLongInfo::ConstantLongInfo(DataInput& in) : ConstantPoolInfo(TAG), value(in.readLong()) {}

void ConstantLongInfo::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeLong(value);
}

ConstantDoubleInfo::ConstantDoubleInfo(DataInput& in) : ConstantPoolInfo(TAG), bits(in.readLong()) {}

void ConstantDoubleInfo::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeLong(bits);
}

// ---------------------------------------------------------------- Class, String

ConstantClassInfo::ConstantClassInfo(DataInput& in) : ConstantPoolInfo(TAG), nameIndex(in.readUnsignedShort()) {
  CF_CHECK(nameIndex > 0, SOURCE);
}

ConstantClassInfo::ConstantClassInfo(int nameIndex) : ConstantPoolInfo(TAG), nameIndex(nameIndex) {
  CF_CHECK(nameIndex > 0, SOURCE);
}

void ConstantClassInfo::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeUnsignedShort(nameIndex);
}

bool ConstantClassInfo::equals(int index) const {
  CF_CHECK(index > 0, SOURCE);
  return nameIndex == index;
}

const XStringImpl<char>& ConstantClassInfo::getName(const ConstantPool& pool) const {
  return poolUtf8(pool, nameIndex, SOURCE, __LINE__);
}

ConstantStringInfo::ConstantStringInfo(DataInput& in) : ConstantPoolInfo(TAG), stringIndex(in.readUnsignedShort()) {
  CF_CHECK(stringIndex > 0, SOURCE);
}

ConstantStringInfo::ConstantStringInfo(int index) : ConstantPoolInfo(TAG), stringIndex(index) {
  CF_CHECK(stringIndex > 0, SOURCE);
}

void ConstantStringInfo::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeUnsignedShort(stringIndex);
}

bool ConstantStringInfo::equals(int index) const {
  CF_CHECK(index > 0, SOURCE);
  return stringIndex == index;
}

// ---------------------------------------------------------------- references

// The three reference kinds share the layout u2 class, u2 name-and-type.
static void readReference(DataInput& in, int& classIndex, int& nameAndTypeIndex) {
  classIndex = in.readUnsignedShort();
  nameAndTypeIndex = in.readUnsignedShort();
  CF_CHECK(classIndex > 0, SOURCE);
  CF_CHECK(nameAndTypeIndex > 0, SOURCE);
}

static void writeReference(DataOutput& out, int tag, int classIndex, int nameAndTypeIndex) {
  out.writeUnsignedByte(tag);
  out.writeUnsignedShort(classIndex);
  out.writeUnsignedShort(nameAndTypeIndex);
}

static const XStringImpl<char>& referenceClassName(const ConstantPool& pool, int classIndex) {
  return poolEntry<ConstantClassInfo>(pool, classIndex, SOURCE, __LINE__)->getName(pool);
}

static ConstantNameAndTypeInfo* referenceNameAndType(const ConstantPool& pool, int index) {
  return poolEntry<ConstantNameAndTypeInfo>(pool, index, SOURCE, __LINE__);
}

ConstantFieldRefInfo::ConstantFieldRefInfo(DataInput& in) : ConstantPoolInfo(TAG) {
  readReference(in, classIndex, nameAndTypeIndex);
}

ConstantFieldRefInfo::ConstantFieldRefInfo(int classIndex, int nameAndTypeIndex)
    : ConstantPoolInfo(TAG), classIndex(classIndex), nameAndTypeIndex(nameAndTypeIndex) {
  CF_CHECK(classIndex > 0, SOURCE);
  CF_CHECK(nameAndTypeIndex > 0, SOURCE);
}

void ConstantFieldRefInfo::writeTo(DataOutput& out) { writeReference(out, TAG, classIndex, nameAndTypeIndex); }

bool ConstantFieldRefInfo::equals(int classIdx, int nameAndTypeIdx) const {
  CF_CHECK(classIdx > 0, SOURCE);
  CF_CHECK(nameAndTypeIdx > 0, SOURCE);
  return classIndex == classIdx && nameAndTypeIndex == nameAndTypeIdx;
}

ConstantMethodRefInfo::ConstantMethodRefInfo(DataInput& in) : ConstantPoolInfo(TAG) {
  readReference(in, classIndex, nameAndTypeIndex);
}

ConstantMethodRefInfo::ConstantMethodRefInfo(int classIndex, int nameAndTypeIndex)
    : ConstantPoolInfo(TAG), classIndex(classIndex), nameAndTypeIndex(nameAndTypeIndex) {
  CF_CHECK(classIndex > 0, SOURCE);
  CF_CHECK(nameAndTypeIndex > 0, SOURCE);
}

void ConstantMethodRefInfo::writeTo(DataOutput& out) { writeReference(out, TAG, classIndex, nameAndTypeIndex); }

bool ConstantMethodRefInfo::equals(int classIdx, int nameAndTypeIdx) const {
  CF_CHECK(classIdx > 0, SOURCE);
  CF_CHECK(nameAndTypeIdx > 0, SOURCE);
  return classIndex == classIdx && nameAndTypeIndex == nameAndTypeIdx;
}

const XStringImpl<char>& ConstantMethodRefInfo::getClassSignature(const ConstantPool& pool) const {
  return referenceClassName(pool, classIndex);
}

const XStringImpl<char>& ConstantMethodRefInfo::getMethodName(const ConstantPool& pool) const {
  return referenceNameAndType(pool, nameAndTypeIndex)->getName(pool);
}

const XStringImpl<char>& ConstantMethodRefInfo::getMethodSignature(const ConstantPool& pool) const {
  return referenceNameAndType(pool, nameAndTypeIndex)->getDescriptor(pool);
}

ConstantInterfaceMethodRefInfo::ConstantInterfaceMethodRefInfo(DataInput& in) : ConstantPoolInfo(TAG) {
  readReference(in, classIndex, nameAndTypeIndex);
}

void ConstantInterfaceMethodRefInfo::writeTo(DataOutput& out) {
  writeReference(out, TAG, classIndex, nameAndTypeIndex);
}

const XStringImpl<char>& ConstantInterfaceMethodRefInfo::getClassSignature(const ConstantPool& pool) const {
  return referenceClassName(pool, classIndex);
}

const XStringImpl<char>& ConstantInterfaceMethodRefInfo::getMethodName(const ConstantPool& pool) const {
  return referenceNameAndType(pool, nameAndTypeIndex)->getName(pool);
}

const XStringImpl<char>& ConstantInterfaceMethodRefInfo::getMethodSignature(const ConstantPool& pool) const {
  return referenceNameAndType(pool, nameAndTypeIndex)->getDescriptor(pool);
}

ConstantNameAndTypeInfo::ConstantNameAndTypeInfo(DataInput& in) : ConstantPoolInfo(TAG) {
  nameIndex = in.readUnsignedShort();
  descriptorIndex = in.readUnsignedShort();
  CF_CHECK(nameIndex > 0, SOURCE);
  CF_CHECK(descriptorIndex > 0, SOURCE);
}

ConstantNameAndTypeInfo::ConstantNameAndTypeInfo(int nameIndex, int descriptorIndex)
    : ConstantPoolInfo(TAG), nameIndex(nameIndex), descriptorIndex(descriptorIndex) {
  CF_CHECK(nameIndex > 0, SOURCE);
  CF_CHECK(descriptorIndex > 0, SOURCE);
}

void ConstantNameAndTypeInfo::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeUnsignedShort(nameIndex);
  out.writeUnsignedShort(descriptorIndex);
}

bool ConstantNameAndTypeInfo::equals(int nameIdx, int descriptorIdx) const {
  CF_CHECK(nameIdx > 0, SOURCE);
  CF_CHECK(descriptorIdx > 0, SOURCE);
  return nameIndex == nameIdx && descriptorIndex == descriptorIdx;
}

const XStringImpl<char>& ConstantNameAndTypeInfo::getName(const ConstantPool& pool) const {
  return poolUtf8(pool, nameIndex, SOURCE, __LINE__);
}

const XStringImpl<char>& ConstantNameAndTypeInfo::getDescriptor(const ConstantPool& pool) const {
  return poolUtf8(pool, descriptorIndex, SOURCE, __LINE__);
}

// ---------------------------------------------------------------- dynamic invocation

ConstantMethodHandleInfo::ConstantMethodHandleInfo(DataInput& in) : ConstantPoolInfo(TAG) {
  referenceKind = in.readUnsignedByte();
  referenceIndex = in.readUnsignedShort();
  CF_CHECK(referenceKind >= 1 && referenceKind <= 9, SOURCE);
}

void ConstantMethodHandleInfo::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeUnsignedByte(referenceKind);
  out.writeUnsignedShort(referenceIndex);
}

ConstantMethodTypeInfo::ConstantMethodTypeInfo(DataInput& in)
    : ConstantPoolInfo(TAG), descriptorIndex(in.readUnsignedShort()) {}

void ConstantMethodTypeInfo::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeUnsignedShort(descriptorIndex);
}

ConstantInvokeDynamicInfo::ConstantInvokeDynamicInfo(DataInput& in) : ConstantPoolInfo(TAG) {
  bootstrapMethodAttrIndex = in.readUnsignedShort();
  nameAndTypeIndex = in.readUnsignedShort();
}

void ConstantInvokeDynamicInfo::writeTo(DataOutput& out) {
  out.writeUnsignedByte(TAG);
  out.writeUnsignedShort(bootstrapMethodAttrIndex);
  out.writeUnsignedShort(nameAndTypeIndex);
}

// ---------------------------------------------------------------- reader

ConstantPoolInfo* ConstantPoolInfoReader::create(DataInput& in) {
  int tag = in.readUnsignedByte();
  switch (tag) {
    case ConstantUtf8Info::TAG: return new ConstantUtf8Info(in);
    case ConstantIntInfo::TAG: return new ConstantIntInfo(in);
    case ConstantFloatInfo::TAG: return new ConstantFloatInfo(in);
    case ConstantLongInfo::TAG: return new ConstantLongInfo(in);
    case ConstantDoubleInfo::TAG: return new ConstantDoubleInfo(in);
    case ConstantClassInfo::TAG: return new ConstantClassInfo(in);
    case ConstantStringInfo::TAG: return new ConstantStringInfo(in);
    case ConstantFieldRefInfo::TAG: return new ConstantFieldRefInfo(in);
    case ConstantMethodRefInfo::TAG: return new ConstantMethodRefInfo(in);
    case ConstantInterfaceMethodRefInfo::TAG: return new ConstantInterfaceMethodRefInfo(in);
    case ConstantNameAndTypeInfo::TAG: return new ConstantNameAndTypeInfo(in);
    case ConstantMethodHandleInfo::TAG: return new ConstantMethodHandleInfo(in);
    case ConstantMethodTypeInfo::TAG: return new ConstantMethodTypeInfo(in);
    case ConstantInvokeDynamicInfo::TAG: return new ConstantInvokeDynamicInfo(in);
    default: break;
  }
  Logger::message(XStringImpl<char>("Unknown Constant Pool Info tag: ") + XStringImpl<char>(tag));
  return nullptr;
}
