// Local-variable tables; see LocalVariableTables.h.
#include "classfile/LocalVariableTables.h"

#include "classfile/Check.h"

static const char* const SOURCE = "LocalVariableTableAttribute";

const XStringImpl<char> LocalVariableTableAttribute::NAME("LocalVariableTable");
const XStringImpl<char> LocalVariableTypeTableAttribute::NAME("LocalVariableTypeTable");

LocalVariable::LocalVariable(DataInput& in) {
  startPc = in.readUnsignedShort();
  length = in.readUnsignedShort();
  nameIndex = in.readUnsignedShort();
  descriptorIndex = in.readUnsignedShort();
  index = in.readUnsignedShort();
  CF_CHECK(nameIndex > 0, SOURCE);
  CF_CHECK(descriptorIndex > 0, SOURCE);
}

LocalVariable::LocalVariable(int startPc, int length, int nameIndex, int descriptorIndex, int index)
    : startPc(startPc), length(length), nameIndex(nameIndex), descriptorIndex(descriptorIndex), index(index) {
  CF_CHECK(startPc >= 0, SOURCE);
  CF_CHECK(length >= 0, SOURCE);
  CF_CHECK(nameIndex > 0, SOURCE);
  CF_CHECK(descriptorIndex > 0, SOURCE);
  CF_CHECK(index >= 0, SOURCE);
}

void LocalVariable::writeTo(DataOutput& out) const {
  out.writeUnsignedShort(startPc);
  out.writeUnsignedShort(length);
  out.writeUnsignedShort(nameIndex);
  out.writeUnsignedShort(descriptorIndex);
  out.writeUnsignedShort(index);
}

void LocalVariable::setStartPc(int pc) {
  CF_CHECK(pc >= 0, SOURCE);
  startPc = pc;
}

void LocalVariable::setLength(int newLength) {
  CF_CHECK(newLength >= 0, SOURCE);
  length = newLength;
}

const XStringImpl<char>& LocalVariable::getName(const ConstantPool& pool) const {
  return poolUtf8(pool, nameIndex, SOURCE, __LINE__);
}

LocalVariableTableBase::LocalVariableTableBase(DataInput& in, int nameIndex, int length)
    : AttributeInfo(nameIndex, length) {
  try {
    int count = in.readUnsignedShort();
    for (int i = 0; i < count; i++) localVariables.push(new LocalVariable(in));
  } catch (...) {
    deleteOwned(localVariables);
    throw;
  }
}

LocalVariableTableBase::~LocalVariableTableBase() { deleteOwned(localVariables); }

void LocalVariableTableBase::writeTo(DataOutput& out) {
  out.writeUnsignedShort(localVariables.length);
  for (int i = 0; i < localVariables.length; i++) localVariables.items[i]->writeTo(out);
}
