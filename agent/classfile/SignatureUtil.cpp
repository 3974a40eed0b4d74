// Descriptor conversions and method patterns; see SignatureUtil.h.
#include "classfile/SignatureUtil.h"

#include "classfile/Check.h"

static const char* const SOURCE = "SignatureUtil";

typedef XStringImpl<char> XS;

// The Java name of a one-letter primitive descriptor, or null.
static const char* primitiveName(char c) {
  switch (c) {
    case 'B': return "byte";
    case 'C': return "char";
    case 'D': return "double";
    case 'F': return "float";
    case 'I': return "int";
    case 'J': return "long";
    case 'S': return "short";
    case 'V': return "void";
    case 'Z': return "boolean";
    default: return nullptr;
  }
}

static void appendDotted(XS& out, const char* from, int count) {
  for (int i = 0; i < count; i++) out.appendChar(from[i] == '/' ? '.' : from[i]);
}

XS dottedClassName(const XS& internalName) {
  XS result;
  appendDotted(result, internalName.text, internalName.length);
  return result;
}

static void appendDimensions(XS& out, int dimensions) {
  for (int i = 0; i < dimensions; i++) {
    out.appendChar('[');
    out.appendChar(']');
  }
}

static int lastIndexOf(const XS& text, char c) {
  for (int i = text.length - 1; i >= 0; i--) {
    if (text.text[i] == c) return i;
  }
  return -1;
}

static int indexOfChar(const XS& text, char c) {
  for (int i = 0; i < text.length; i++) {
    if (text.text[i] == c) return i;
  }
  return -1;
}

// Drops leading and trailing bytes 1 to 32 (control characters and space).
static XS trimmed(const XS& text, int from, int to) {
  auto blank = [](char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u >= 1 && u <= 32;
  };
  while (from < to && blank(text.text[from])) from++;
  while (to > from && blank(text.text[to - 1])) to--;
  return text.substring(from, to);
}

XS SignatureUtil::convertClassSignatureToFullName(const char* descriptor) {
  CF_CHECK_NOT_NULL(descriptor, SOURCE);
  XS result;
  int length = static_cast<int>(std::strlen(descriptor));
  int dimensions = 0;
  while (dimensions < length && descriptor[dimensions] == '[') dimensions++;
  const char* element = descriptor + dimensions;
  int elementLength = length - dimensions;
  const char* primitive = elementLength == 1 ? primitiveName(element[0]) : nullptr;
  if (primitive != nullptr) {
    result = primitive;
  } else if (elementLength >= 2 && element[0] == 'L' && element[elementLength - 1] == ';') {
    appendDotted(result, element + 1, elementLength - 2);
  } else {
    appendDotted(result, element, elementLength);
  }
  appendDimensions(result, dimensions);
  return result;
}

XS SignatureUtil::convertMethodSignatureToParameters(const XS& descriptor) {
  XS result("(");
  int end = lastIndexOf(descriptor, ')');
  if (end < 0) {
    result.appendChar(')');
    return result;
  }
  const char* text = descriptor.text;
  int i = 1;
  while (i < end) {
    int dimensions = 0;
    while (text[i] == '[') {
      dimensions++;
      i++;
    }
    if (result.length > 1) result.append(XS(", "));
    const char* primitive = primitiveName(text[i]);
    if (primitive != nullptr && text[i] != 'V') {
      result.append(XS(primitive));
    } else if (text[i] == 'L') {
      int start = i + 1;
      int stop = start;
      while (stop < end && text[stop] != ';') stop++;
      appendDotted(result, text + start, stop - start);
      i = stop;
    }
    appendDimensions(result, dimensions);
    i++;
  }
  result.appendChar(')');
  return result;
}

XS SignatureUtil::getReturnTypeFromMethodSignature(const XS& descriptor) {
  int close = lastIndexOf(descriptor, ')');
  if (close <= 0) return XS("void");
  return convertClassSignatureToFullName(descriptor.text + close + 1);
}

static bool isIdentifierStart(unsigned char c, bool allowWildcard) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '$' || c == '_' || c >= 128 ||
         (allowWildcard && c == '*');
}

bool isValidJavaIdentifier(const XS& text, bool allowWildcard) {
  if (text.length == 0 || text.text[0] == '.' || text.text[text.length - 1] == '.') return false;
  if (!isIdentifierStart(static_cast<unsigned char>(text.text[0]), allowWildcard)) return false;
  for (int i = 1; i < text.length; i++) {
    unsigned char c = static_cast<unsigned char>(text.text[i]);
    if (!isIdentifierStart(c, allowWildcard) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

bool isValidTypeName(const XS& text, bool allowWildcard) {
  if (text.length == 0 || text.text[0] == '.' || text.text[text.length - 1] == '.') return false;
  if (text.indexOf("..") >= 0) return false;
  int start = 0;
  for (int i = 0; i <= text.length; i++) {
    if (i < text.length && text.text[i] != '.') continue;
    if (!isValidJavaIdentifier(text.substring(start, i), allowWildcard)) return false;
    start = i + 1;
  }
  return true;
}

bool isValidParameterTypePattern(const XS& text) {
  int bracket = -1;
  for (int i = 0; i < text.length; i++) {
    if (text.text[i] == '[' || text.text[i] == ']') {
      bracket = i;
      break;
    }
  }
  if (bracket < 0) return isValidTypeName(text, true);
  if (!isValidTypeName(text.substring(0, bracket), true)) return false;
  XS suffix = text.substring(bracket, text.length);
  if (suffix.text[0] == ']' || suffix.text[suffix.length - 1] == '[') return false;
  if (suffix.indexOf("[[") >= 0 || suffix.indexOf("]]") >= 0) return false;
  for (int i = 0; i < suffix.length; i++) {
    char c = suffix.text[i];
    if (c != '[' && c != ']' && c != '*') return false;
  }
  return true;
}

void expandJavaLangType(XS* text) {
  CF_CHECK_NOT_NULL(text, SOURCE);
  static const char* const SHORT_NAMES[] = {"String", "String[]", "Object", "Object[]", "Class"};
  for (const char* name : SHORT_NAMES) {
    if (*text == name) {
      *text = XS("java.lang.") + name;
      return;
    }
  }
}

// Splits "@<annotation> <name>" at its last space; false when the part has
// the '@' form but no usable space.
static bool splitAnnotated(const XS& part, XS& name, XS& annotation) {
  if (part.length == 0 || part.text[0] != '@') {
    name = part;
    return true;
  }
  int space = lastIndexOf(part, ' ');
  if (space <= 1) return false;
  annotation = trimmed(part, 1, space);
  name = part.substring(space + 1, part.length);
  return true;
}

XS SignatureUtil::parseMethodPattern(const XS& pattern, XS& className, XS& methodName, XS& parameters,
                                     XS& returnType, XS& classAnnotation, XS& methodAnnotation) {
  int colon = indexOfChar(pattern, ':');
  int open = indexOfChar(pattern, '(');
  int close = indexOfChar(pattern, ')');
  if (colon < 0 || open < 0 || close < 0 || !(colon < open && open < close)) {
    return XS("invalid pattern syntax, must be <class>:<method>(<params>)");
  }

  if (!splitAnnotated(trimmed(pattern, 0, colon), className, classAnnotation)) {
    return XS("class pattern with annotation is invalid, must be: @<annotation pattern> <class pattern>");
  }
  if (!isValidTypeName(className, true)) return XS("class name pattern is invalid: ") + className;
  if (classAnnotation.length > 0 && !isValidTypeName(classAnnotation, true)) {
    return XS("class annotation pattern is invalid: ") + classAnnotation;
  }

  if (!splitAnnotated(trimmed(pattern, colon + 1, open), methodName, methodAnnotation)) {
    return XS("method pattern with annotation is invalid, must be: @<annotation pattern> <method pattern>");
  }
  if (!isValidJavaIdentifier(methodName, true) && methodName != "<init>" && methodName != "<clinit>") {
    return XS("method name pattern is invalid: ") + methodName;
  }
  if (methodAnnotation.length > 0 && !isValidTypeName(methodAnnotation, true)) {
    return XS("method annotation pattern is invalid: ") + methodAnnotation;
  }

  XS whole = trimmed(pattern, 0, pattern.length);
  if (whole.length > 0 && whole.text[whole.length - 1] == ')') {
    returnType = "*";
  } else {
    returnType = trimmed(pattern, close + 1, pattern.length);
    if (!isValidParameterTypePattern(returnType)) return XS("return type pattern is invalid: ") + returnType;
    expandJavaLangType(&returnType);
  }

  parameters.appendChar('(');
  XVectorSafe<XS> pieces;
  pattern.substring(open + 1, close).split(",", pieces);
  bool none = pieces.length == 1 && trimmed(pieces[0], 0, pieces[0].length).length == 0;
  for (int i = 0; !none && i < pieces.length; i++) {
    XS piece = trimmed(pieces[i], 0, pieces[i].length);
    if (i > 0) parameters.append(XS(", "));
    if (!isValidParameterTypePattern(piece)) return XS("parameter pattern is invalid: ") + piece;
    expandJavaLangType(&piece);
    parameters.append(piece);
  }
  parameters.appendChar(')');
  return XS();
}
