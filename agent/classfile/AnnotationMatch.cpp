// Matching annotation types against patterns; see RawAttributes.h.
#include "classfile/AnnotationElements.h"
#include "classfile/Check.h"
#include "classfile/RawAttributes.h"

static const char* const SOURCE = "AnnotationsAttribute";

bool AnnotationsAttribute::hasMatchingAnnotation(const XStringImpl<char>& pattern, const ConstantPool* pool) const {
  CF_CHECK_NOT_NULL(pool, SOURCE);
  // Reads a copy, so the kept bytes never change; an empty body fails here.
  XVector<unsigned char, 10> bytes(data, attributeLength);
  DataInput in(bytes);
  int count = in.readUnsignedShort();
  for (int i = 0; i < count; i++) {
    const XStringImpl<char>& descriptor = poolUtf8(*pool, in.readUnsignedShort(), SOURCE, __LINE__);
    if (wildcardMatchXS(pattern, descriptor)) return true;
    skipAnnotationElements(in);
  }
  return false;
}

bool AnnotationsAttribute::hasMatchingAnnotation(const XStringImpl<char>& pattern,
                                                 const XVector<AttributeInfo*, 10>* attributes,
                                                 const ConstantPool* pool) {
  if (pattern.length == 0) return true;
  CF_CHECK_NOT_NULL(attributes, SOURCE);
  CF_CHECK_NOT_NULL(pool, SOURCE);
  for (int i = 0; i < attributes->length; i++) {
    const AttributeInfo* attribute = attributes->items[i];
    const XStringImpl<char>& name = poolUtf8(*pool, attribute->getAttributeNameIndex(), SOURCE, __LINE__);
    if (!(name == NAME_RUNTIME_VISIBLE) && !(name == NAME_RUNTIME_INVISIBLE)) continue;
    if (static_cast<const AnnotationsAttribute*>(attribute)->hasMatchingAnnotation(pattern, pool)) return true;
  }
  return false;
}
