// Raw attributes and the decoding of a StackMapTable body; see RawAttributes.h.
#include "classfile/RawAttributes.h"

#include <cstring>

#include "classfile/Check.h"
#include "classfile/StackMapFrame.h"

const XStringImpl<char> AnnotationsAttribute::NAME_RUNTIME_INVISIBLE("RuntimeInvisibleAnnotations");
const XStringImpl<char> AnnotationsAttribute::NAME_RUNTIME_VISIBLE("RuntimeVisibleAnnotations");
const XStringImpl<char> ParameterAnnotationsAttribute::NAME("RuntimeInvisibleParameterAnnotations");
const XStringImpl<char> StackMapTableAttribute::NAME("StackMapTable");

void reportLengthMismatch(const XStringImpl<char>& name, int declared, int read) {
  XStringImpl<char> text("Attribute length mismatch: ");
  text.append(name);
  text.append(XStringImpl<char>(" declares "));
  text.appendLong(declared);
  text.append(XStringImpl<char>(" bytes, its body has "));
  text.appendLong(read);
  Logger::message(text);
  throw ClassFormatMismatch();
}

// A damaged length beyond the input must fail at the input's end, before a
// buffer of that size exists: large bodies are read in growing steps first.
static unsigned char* readBody(DataInput& in, int length) {
  if (length > (1 << 16)) {
    XVector<unsigned char, 10> staged;
    for (int i = 0; i < length; i++) staged.push(static_cast<unsigned char>(in.readUnsignedByte()));
    unsigned char* body = new unsigned char[length];
    std::memcpy(body, staged.items, length);
    return body;
  }
  unsigned char* body = new unsigned char[length > 0 ? length : 1];
  try {
    in.readFully(body, length);
  } catch (...) {
    delete[] body;
    throw;
  }
  return body;
}

RawAttribute::RawAttribute(DataInput& in, int nameIndex, int length)
    : AttributeInfo(nameIndex, length), data(readBody(in, length)) {}

RawAttribute::RawAttribute(const unsigned char* bytes, int nameIndex, int length)
    : AttributeInfo(nameIndex, length), data(new unsigned char[length > 0 ? length : 1]) {
  if (length > 0) std::memcpy(data, bytes, length);
}

RawAttribute::~RawAttribute() { delete[] data; }

void RawAttribute::writeTo(DataOutput& out) { out.write(data, attributeLength); }

void StackMapTableAttribute::parse(XVector<StackMapFrame*, 10>& frames, int thisClassIndex) {
  CF_CHECK(frames.length == 1, "StackMapTableAttribute");
  XVector<unsigned char, 10> bytes(data, attributeLength);
  DataInput in(bytes);
  int count = in.readUnsignedShort();
  long budget = StackMapFrame::EXPANSION_BUDGET;
  for (int i = 0; i < count; i++) {
    frames.push(new StackMapFrame(frames.peek(), in, thisClassIndex, budget));
  }
  // Bytes behind the last entry would be dropped by the next encoding.
  if (in.getPosition() != attributeLength) reportLengthMismatch(NAME, attributeLength, in.getPosition());
}
