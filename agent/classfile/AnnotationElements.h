// Skipping over annotation element values in the raw bytes of annotation
// attributes, for the readers that look for particular annotations.
#pragma once

#include "classfile/ConstantPoolInfo.h"
#include "foundation/DataInput.h"

// Skips the element-value pairs of one annotation whose type index has
// already been read.
void skipAnnotationElements(DataInput& in);
// Skips one element value whose tag byte has already been read.
void skipAnnotationElementByTag(int tag, DataInput& in);

// Readers of an annotation's single "value" element, positioned just after
// the annotation's type index. Any other shape is an assertion failure.
// A string array: its strings appended to out.
void readAnnotationStringArray(DataInput& in, const ConstantPool& pool, XVectorSafe<XStringImpl<char> >* out);
const XStringImpl<char>& readAnnotationStringParameter(DataInput& in, const ConstantPool& pool);
int getIntValue(DataInput& in, const ConstantPool& pool);
