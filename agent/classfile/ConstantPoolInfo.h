// The constant pool of a class file: the base of its entries, the fourteen
// entry kinds the model reads, and the reader that makes one entry from the
// bytes. Slot 0 and the slot after a Long or Double entry hold null.
#pragma once

#include <cstring>

#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/Logger.h"
#include "foundation/XString.h"
#include "foundation/XVector.h"

class ConstantPoolInfo {
 public:
  int tag;

  explicit ConstantPoolInfo(int tag) : tag(tag) {}
  virtual ~ConstantPoolInfo() = default;
  // Writes the entry with its tag byte.
  virtual void writeTo(DataOutput& out) = 0;

  ConstantPoolInfo(const ConstantPoolInfo&) = delete;
  ConstantPoolInfo& operator=(const ConstantPoolInfo&) = delete;
};

typedef XVector<ConstantPoolInfo*, 10> ConstantPool;

class ConstantUtf8Info : public ConstantPoolInfo {
 public:
  static const int TAG = 1;
  XStringImpl<char> value;
  // The u2 read from the file, or the byte length of a text set here.
  int length;

  explicit ConstantUtf8Info(DataInput& in);
  explicit ConstantUtf8Info(const XStringImpl<char>& text);
  void writeTo(DataOutput& out) override;

  const XStringImpl<char>& getValue() const { return value; }
  void setValue(const XStringImpl<char>& text);
  // Same length and the same bytes; inline, as pool searches compare
  // every Utf8 entry.
  bool equals(const XStringImpl<char>& text) const {
    return length == text.length && value.length == text.length &&
           std::memcmp(value.text, text.text, static_cast<size_t>(length)) == 0;
  }
  bool equals(const char* text) const;
};

class ConstantIntInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 3;
  int value;

  explicit ConstantIntInfo(DataInput& in);
  explicit ConstantIntInfo(int value) : ConstantPoolInfo(TAG), value(value) {}
  void writeTo(DataOutput& out) override;
};

class ConstantFloatInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 4;
  int bits;

  explicit ConstantFloatInfo(DataInput& in);
  void writeTo(DataOutput& out) override;
};

class ConstantLongInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 5;
  long value;

  explicit ConstantLongInfo(DataInput& in);
  explicit ConstantLongInfo(long value) : ConstantPoolInfo(TAG), value(value) {}
  void writeTo(DataOutput& out) override;
};

class ConstantDoubleInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 6;
  long bits;

  explicit ConstantDoubleInfo(DataInput& in);
  void writeTo(DataOutput& out) override;
};

class ConstantClassInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 7;
  int nameIndex;

  explicit ConstantClassInfo(DataInput& in);
  explicit ConstantClassInfo(int nameIndex);
  void writeTo(DataOutput& out) override;

  bool equals(int nameIndex) const;
  int getNameIndex() const { return nameIndex; }
  // The internal (slash) name.
  const XStringImpl<char>& getName(const ConstantPool& pool) const;
};

class ConstantStringInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 8;
  int stringIndex;

  explicit ConstantStringInfo(DataInput& in);
  explicit ConstantStringInfo(int stringIndex);
  void writeTo(DataOutput& out) override;

  bool equals(int stringIndex) const;
};

class ConstantFieldRefInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 9;
  int classIndex;
  int nameAndTypeIndex;

  explicit ConstantFieldRefInfo(DataInput& in);
  ConstantFieldRefInfo(int classIndex, int nameAndTypeIndex);
  void writeTo(DataOutput& out) override;

  bool equals(int classIndex, int nameAndTypeIndex) const;
};

class ConstantMethodRefInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 10;
  int classIndex;
  int nameAndTypeIndex;

  explicit ConstantMethodRefInfo(DataInput& in);
  ConstantMethodRefInfo(int classIndex, int nameAndTypeIndex);
  void writeTo(DataOutput& out) override;

  bool equals(int classIndex, int nameAndTypeIndex) const;
  const XStringImpl<char>& getClassSignature(const ConstantPool& pool) const;
  const XStringImpl<char>& getMethodName(const ConstantPool& pool) const;
  const XStringImpl<char>& getMethodSignature(const ConstantPool& pool) const;
};

class ConstantInterfaceMethodRefInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 11;
  int classIndex;
  int nameAndTypeIndex;

  explicit ConstantInterfaceMethodRefInfo(DataInput& in);
  void writeTo(DataOutput& out) override;

  const XStringImpl<char>& getClassSignature(const ConstantPool& pool) const;
  const XStringImpl<char>& getMethodName(const ConstantPool& pool) const;
  const XStringImpl<char>& getMethodSignature(const ConstantPool& pool) const;
};

class ConstantNameAndTypeInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 12;
  int nameIndex;
  int descriptorIndex;

  explicit ConstantNameAndTypeInfo(DataInput& in);
  ConstantNameAndTypeInfo(int nameIndex, int descriptorIndex);
  void writeTo(DataOutput& out) override;

  bool equals(int nameIndex, int descriptorIndex) const;
  const XStringImpl<char>& getName(const ConstantPool& pool) const;
  const XStringImpl<char>& getDescriptor(const ConstantPool& pool) const;
};

class ConstantMethodHandleInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 15;
  int referenceKind;
  int referenceIndex;

  explicit ConstantMethodHandleInfo(DataInput& in);
  void writeTo(DataOutput& out) override;
};

class ConstantMethodTypeInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 16;
  int descriptorIndex;

  explicit ConstantMethodTypeInfo(DataInput& in);
  void writeTo(DataOutput& out) override;
};

class ConstantInvokeDynamicInfo : public ConstantPoolInfo {
 public:
  static const int TAG = 18;
  int bootstrapMethodAttrIndex;
  int nameAndTypeIndex;

  explicit ConstantInvokeDynamicInfo(DataInput& in);
  void writeTo(DataOutput& out) override;
};

class ConstantPoolInfoReader {
 public:
  // A new entry, or null (logged) for a tag the model does not know.
  static ConstantPoolInfo* create(DataInput& in);
};

// The entry at index resolved to the kind T (checked by tag); an index
// outside the pool fails the vector check, an empty slot or another kind
// is an assertion failure.
template <class T>
T* poolEntry(const ConstantPool& pool, int index, const char* source, int line) {
  ConstantPoolInfo* entry = pool[index];
  if (entry == nullptr) Logger::error("assertion failed: value is NULL", source, line);
  if (entry->tag != T::TAG) Logger::error("assertion failed", source, line);
  return static_cast<T*>(entry);
}

// The Utf8 text at index.
const XStringImpl<char>& poolUtf8(const ConstantPool& pool, int index, const char* source, int line);
