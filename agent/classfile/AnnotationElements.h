// Skipping over annotation element values in the raw bytes of annotation
// attributes, for the readers that look for particular annotations.
#pragma once

#include "foundation/DataInput.h"

// Skips the element-value pairs of one annotation whose type index has
// already been read.
void skipAnnotationElements(DataInput& in);
// Skips one element value whose tag byte has already been read.
void skipAnnotationElementByTag(int tag, DataInput& in);
