// The small attributes; see SimpleAttributes.h.
#include "classfile/SimpleAttributes.h"

#include "classfile/Check.h"

const XStringImpl<char> ConstantValueAttribute::NAME("ConstantValue");
const XStringImpl<char> DeprecatedAttribute::NAME("Deprecated");
const XStringImpl<char> SyntheticAttribute::NAME("Synthetic");
const XStringImpl<char> SourceFileAttribute::NAME("SourceFile");
const XStringImpl<char> ExceptionsAttribute::NAME("Exceptions");
const XStringImpl<char> InnerClassesAttribute::NAME("InnerClasses");

ConstantValueAttribute::ConstantValueAttribute(DataInput& in, int nameIndex, int length)
    : AttributeInfo(nameIndex, length), constantValueIndex(in.readUnsignedShort()) {
  CF_CHECK(constantValueIndex > 0, "ConstantValueAttribute");
}

void ConstantValueAttribute::writeTo(DataOutput& out) { out.writeUnsignedShort(constantValueIndex); }

SourceFileAttribute::SourceFileAttribute(DataInput& in, int nameIndex, int length)
    : AttributeInfo(nameIndex, length), sourceFileIndex(in.readUnsignedShort()) {}

void SourceFileAttribute::writeTo(DataOutput& out) { out.writeUnsignedShort(sourceFileIndex); }

const XStringImpl<char>& SourceFileAttribute::getSourceName(const ConstantPool& pool) const {
  return poolUtf8(pool, sourceFileIndex, "SourceFileAttribute", __LINE__);
}

ExceptionsAttribute::ExceptionsAttribute(DataInput& in, int nameIndex, int length) : AttributeInfo(nameIndex, length) {
  int count = in.readUnsignedShort();
  for (int i = 0; i < count; i++) exceptionIndexes.push(in.readUnsignedShort());
}

void ExceptionsAttribute::writeTo(DataOutput& out) {
  out.writeUnsignedShort(exceptionIndexes.length);
  for (int i = 0; i < exceptionIndexes.length; i++) out.writeUnsignedShort(exceptionIndexes.items[i]);
}

void ExceptionsAttribute::fillExceptions(const ConstantPool* pool, XVectorSafe<XStringImpl<char> >* out) const {
  CF_CHECK_NOT_NULL(pool, "ExceptionsAttribute");
  CF_CHECK_NOT_NULL(out, "ExceptionsAttribute");
  for (int i = 0; i < exceptionIndexes.length; i++) {
    ConstantClassInfo* entry = poolEntry<ConstantClassInfo>(*pool, exceptionIndexes.items[i], "ExceptionsAttribute", __LINE__);
    out->push(entry->getName(*pool));
  }
}

InnerClassesAttribute::InnerClassesAttribute(DataInput& in, int nameIndex, int length)
    : AttributeInfo(nameIndex, length) {
  try {
    int count = in.readUnsignedShort();
    for (int i = 0; i < count; i++) {
      Classes record;
      record.innerClassInfoIndex = in.readUnsignedShort();
      record.outerClassInfoIndex = in.readUnsignedShort();
      record.innerNameIndex = in.readUnsignedShort();
      record.innerClassAccessFlags = in.readUnsignedShort();
      classes.push(new Classes(record));
    }
  } catch (...) {
    deleteOwned(classes);
    throw;
  }
}

InnerClassesAttribute::~InnerClassesAttribute() { deleteOwned(classes); }

void InnerClassesAttribute::writeTo(DataOutput& out) {
  out.writeUnsignedShort(classes.length);
  for (int i = 0; i < classes.length; i++) {
    const Classes* record = classes.items[i];
    out.writeUnsignedShort(record->innerClassInfoIndex);
    out.writeUnsignedShort(record->outerClassInfoIndex);
    out.writeUnsignedShort(record->innerNameIndex);
    out.writeUnsignedShort(record->innerClassAccessFlags);
  }
}

void InnerClassesAttribute::fillClassNames(const ConstantPool* pool, int thisClass,
                                           XVectorSafe<XStringImpl<char> >* out) const {
  CF_CHECK_NOT_NULL(pool, "InnerClassesAttribute");
  CF_CHECK_NOT_NULL(out, "InnerClassesAttribute");
  for (int i = 0; i < classes.length; i++) {
    const Classes* record = classes.items[i];
    if (record->outerClassInfoIndex != thisClass && record->outerClassInfoIndex != 0) continue;
    if (record->innerClassInfoIndex == thisClass) continue;
    XStringImpl<char> name =
        poolEntry<ConstantClassInfo>(*pool, record->innerClassInfoIndex, "InnerClassesAttribute", __LINE__)->getName(*pool);
    for (int c = 0; c < name.length; c++) {
      if (name.text[c] == '/') name.text[c] = '.';
    }
    out->push(name);
  }
}
