// What the probe subsystem reads of annotations: the class-level probe
// annotations and the callback parameter annotations, straight from the
// kept attribute bytes (the probe class is never loaded for this).
#include <cstring>

#include "classfile/AnnotationElements.h"
#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/MethodInfo.h"
#include "classfile/RawAttributes.h"
#include "probes/CallbackParameter.h"

static const char* const SOURCE = "AnnotationsAttribute";

namespace {

// The kind a parameter annotation gives, CPK_NONE for none; @Out is apart.
struct ParameterAnnotation {
  const char* descriptor;
  CallbackParameterKind kind;
};

const ParameterAnnotation PARAMETER_ANNOTATIONS[] = {
    {"Lcom/tessaro/probes/Param;", CPK_PARAM},
    {"Lcom/tessaro/probes/Params;", CPK_PARAMS},
    {"Lcom/tessaro/probes/This;", CPK_THIS},
    {"Lcom/tessaro/probes/ReturnValue;", CPK_RETURN_VALUE},
    {"Lcom/tessaro/probes/ThrownException;", CPK_THROWN_EXCEPTION},
    {"Lcom/tessaro/probes/OnEnterResult;", CPK_ON_ENTER_RESULT},
    {"Lcom/tessaro/probes/MethodTimeMs;", CPK_METHOD_TIME_MS},
    {"Lcom/tessaro/probes/MethodName;", CPK_METHOD_NAME},
    {"Lcom/tessaro/probes/MethodSignature;", CPK_METHOD_SIGNATURE},
    {"Lcom/tessaro/probes/MethodParameterTypes;", CPK_METHOD_PARAMETER_TYPES},
    {"Lcom/tessaro/probes/ClassRef;", CPK_CLASS_REF},
};

const char OUT_ANNOTATION[] = "Lcom/tessaro/probes/Out;";

bool sameText(const XStringImpl<char>& text, const char* expected) {
  int length = static_cast<int>(std::strlen(expected));
  return text.length == length && std::memcmp(text.text, expected, length) == 0;
}

// The pair count and the element name of a single-value annotation.
void readValuePair(DataInput& in, const ConstantPool& pool) {
  CF_CHECK(in.readUnsignedShort() == 1, SOURCE);
  CF_CHECK(sameText(poolUtf8(pool, in.readUnsignedShort(), SOURCE, __LINE__), "value"), SOURCE);
}

}  // namespace

void readAnnotationStringArray(DataInput& in, const ConstantPool& pool, XVectorSafe<XStringImpl<char> >* out) {
  CF_CHECK_NOT_NULL(out, SOURCE);
  readValuePair(in, pool);
  CF_CHECK(in.readUnsignedByte() == '[', SOURCE);
  int count = in.readUnsignedShort();
  for (int i = 0; i < count; i++) {
    CF_CHECK(in.readUnsignedByte() == 's', SOURCE);
    out->push(poolUtf8(pool, in.readUnsignedShort(), SOURCE, __LINE__));
  }
}

const XStringImpl<char>& readAnnotationStringParameter(DataInput& in, const ConstantPool& pool) {
  readValuePair(in, pool);
  CF_CHECK(in.readUnsignedByte() == 's', SOURCE);
  return poolUtf8(pool, in.readUnsignedShort(), SOURCE, __LINE__);
}

int getIntValue(DataInput& in, const ConstantPool& pool) {
  readValuePair(in, pool);
  CF_CHECK(in.readUnsignedByte() == 'I', SOURCE);
  // Tag 'I' names a CONSTANT_Integer; any other entry is refused.
  return poolEntry<ConstantIntInfo>(pool, in.readUnsignedShort(), SOURCE, __LINE__)->value;
}

void AnnotationsAttribute::fillMethodPatterns(const ConstantPool& pool, XVectorSafe<XStringImpl<char> >* patterns,
                                              XStringImpl<char>& instanceOf,
                                              XVectorSafe<XStringImpl<char> >* retransformIfInstanceOf,
                                              bool* discard) const {
  CF_CHECK_NOT_NULL(patterns, SOURCE);
  CF_CHECK_NOT_NULL(retransformIfInstanceOf, SOURCE);
  CF_CHECK_NOT_NULL(discard, SOURCE);
  // A copy: the kept bytes are written back unchanged. A body of 0 bytes
  // cannot be copied and fails here.
  XVector<unsigned char, 10> bytes(data, attributeLength);
  DataInput in(bytes);
  int count = in.readUnsignedShort();
  for (int i = 0; i < count; i++) {
    const XStringImpl<char>& type = poolUtf8(pool, in.readUnsignedShort(), SOURCE, __LINE__);
    if (type.length == 0 || type.text[0] != 'L') {
      skipAnnotationElements(in);
    } else if (sameText(type, "Lcom/tessaro/probes/MethodPattern;")) {
      readAnnotationStringArray(in, pool, patterns);
    } else if (sameText(type, "Lcom/tessaro/probes/InstanceOf;")) {
      instanceOf = readAnnotationStringParameter(in, pool);
      for (int c = 0; c < instanceOf.length; c++) {
        if (instanceOf.text[c] == '.') instanceOf.text[c] = '/';
      }
    } else if (sameText(type, "Lcom/tessaro/probes/RetransformIfInstanceOf;")) {
      readAnnotationStringArray(in, pool, retransformIfInstanceOf);
    } else if (sameText(type, "Lcom/tessaro/probes/DiscardThrownException;")) {
      skipAnnotationElements(in);
      *discard = true;
    } else {
      skipAnnotationElements(in);
    }
  }
}

void ParameterAnnotationsAttribute::fillCallbackParameters(const ConstantPool& pool,
                                                           const XVectorSafe<XStringImpl<char> >& parameterTypes,
                                                           XVectorSafe<CallbackParameter>* parameters) const {
  CF_CHECK_NOT_NULL(parameters, SOURCE);
  XVector<unsigned char, 10> bytes(data, attributeLength);
  DataInput in(bytes);
  int positions = in.readUnsignedByte();
  // More positions than parameters would type them past the list.
  CF_CHECK(positions <= parameterTypes.length, SOURCE);
  for (int p = 0; p < positions; p++) {
    CallbackParameter parameter;
    parameter.type = parameterTypes[p];
    int annotations = in.readUnsignedShort();
    for (int a = 0; a < annotations; a++) {
      const XStringImpl<char>& type = poolUtf8(pool, in.readUnsignedShort(), SOURCE, __LINE__);
      if (sameText(type, OUT_ANNOTATION)) {
        skipAnnotationElements(in);
        parameter.out = true;
        continue;
      }
      const ParameterAnnotation* known = nullptr;
      if (type.length > 0 && type.text[0] == 'L') {
        for (const ParameterAnnotation& candidate : PARAMETER_ANNOTATIONS) {
          if (sameText(type, candidate.descriptor)) {
            known = &candidate;
            break;
          }
        }
      }
      if (known == nullptr) {
        skipAnnotationElements(in);
        continue;
      }
      int index = -1;
      if (known->kind == CPK_PARAM) {
        index = getIntValue(in, pool);
      } else {
        skipAnnotationElements(in);
      }
      if (parameter.kind == CPK_NONE) {
        parameter.kind = known->kind;
        parameter.index = index;
      } else {
        parameter.kind = CPK_SEVERAL;
      }
    }
    parameters->push(parameter);
  }
}

void ClassFile::fillMethodPatterns(XVectorSafe<XStringImpl<char> >* patterns, XStringImpl<char>& instanceOf,
                                   XVectorSafe<XStringImpl<char> >* retransformIfInstanceOf, bool* discard) const {
  for (int i = 0; i < attributes.length; i++) {
    if (hasName(attributes.items[i], AnnotationsAttribute::NAME_RUNTIME_INVISIBLE)) {
      static_cast<const AnnotationsAttribute*>(attributes.items[i])
          ->fillMethodPatterns(constantPool, patterns, instanceOf, retransformIfInstanceOf, discard);
      return;
    }
  }
}

void MethodInfo::fillCallbackParameters(XVectorSafe<CallbackParameter>* parameters) const {
  CF_CHECK_NOT_NULL(parameters, "MethodInfo");
  XVectorSafe<XStringImpl<char> > types;
  getParameterTypes(&types);
  for (int i = 0; i < attributes.length; i++) {
    if (hasName(attributes.items[i], ParameterAnnotationsAttribute::NAME)) {
      static_cast<const ParameterAnnotationsAttribute*>(attributes.items[i])
          ->fillCallbackParameters(constantPool, types, parameters);
      return;
    }
  }
  for (int i = 0; i < types.length; i++) {
    CallbackParameter parameter;
    parameter.type = types[i];
    parameters->push(parameter);
  }
}

bool ClassFile::hasMatchingAnnotation(const XStringImpl<char>& pattern) const {
  return AnnotationsAttribute::hasMatchingAnnotation(pattern, &attributes, &constantPool);
}
