// Conversions between the descriptors of class files (Ljava/lang/String;,
// [I, (IJ)V) and the Java notation users see and write (java.lang.String,
// int[], (int, long)), and the method-pattern language of filters and
// probes. Parsed patterns come out in exactly the converted notation, so a
// caller matches a method by wildcard-matching each part. No state.
#pragma once

#include "foundation/XString.h"

class SignatureUtil {
 public:
  // The Java type name of a field descriptor; a plain internal class name
  // passes through with its slashes turned into dots.
  static XStringImpl<char> convertClassSignatureToFullName(const char* descriptor);
  // "(int, java.lang.String, long[][])" for (ILjava/lang/String;[[J)V.
  static XStringImpl<char> convertMethodSignatureToParameters(const XStringImpl<char>& descriptor);
  // The Java name of the return type; "void" when there is none.
  static XStringImpl<char> getReturnTypeFromMethodSignature(const XStringImpl<char>& descriptor);
  // Splits "[@ann ]class:[@ann ]method(params)[ return]" into its parts,
  // which must be empty on entry. Returns the empty text on success, else
  // the error text (the parts may then hold partial results).
  static XStringImpl<char> parseMethodPattern(const XStringImpl<char>& pattern, XStringImpl<char>& className,
                                              XStringImpl<char>& methodName, XStringImpl<char>& parameters,
                                              XStringImpl<char>& returnType, XStringImpl<char>& classAnnotation,
                                              XStringImpl<char>& methodAnnotation);
};

// An internal class name (java/lang/String) in its dotted form.
XStringImpl<char> dottedClassName(const XStringImpl<char>& internalName);

// A Java identifier, '*' counting as a letter when allowWildcard; bytes of
// 128 and above are accepted unexamined.
bool isValidJavaIdentifier(const XStringImpl<char>& text, bool allowWildcard);
// Dot-separated identifiers.
bool isValidTypeName(const XStringImpl<char>& text, bool allowWildcard);
// A type name (wildcards allowed) with an optional array suffix of '[', ']'
// and '*'.
bool isValidParameterTypePattern(const XStringImpl<char>& text);
// String, String[], Object, Object[] and Class get their java.lang. prefix.
void expandJavaLangType(XStringImpl<char>* text);
