// Annotation element skipping; see AnnotationElements.h.
#include "classfile/AnnotationElements.h"

void skipAnnotationElements(DataInput& in) {
  int pairs = in.readUnsignedShort();
  for (int i = 0; i < pairs; i++) {
    in.readUnsignedShort();
    int tag = in.readUnsignedByte();
    skipAnnotationElementByTag(tag, in);
  }
}

void skipAnnotationElementByTag(int tag, DataInput& in) {
  switch (tag) {
    case '@':
      in.readUnsignedShort();
      skipAnnotationElements(in);
      break;
    case '[': {
      int count = in.readUnsignedShort();
      for (int i = 0; i < count; i++) skipAnnotationElementByTag(in.readUnsignedByte(), in);
      break;
    }
    case 'e':
      in.readUnsignedShort();
      in.readUnsignedShort();
      break;
    default:
      in.readUnsignedShort();
      break;
  }
}
