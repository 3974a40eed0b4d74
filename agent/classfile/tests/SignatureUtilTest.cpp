// Descriptor conversions and the method-pattern language, one table per
// operation: conversions, the three validity checks, the java.lang
// expansion, and every outcome of parseMethodPattern with its parts.
#include <gtest/gtest.h>

#include <string>

#include "agent/foundation/tests/LogCapture.h"
#include "classfile/SignatureUtil.h"

namespace {

typedef XStringImpl<char> XS;

std::string str(const XS& s) { return std::string(s.text, s.length); }

TEST(SignatureUtil, Conversions) {
  struct Case {
    const char* descriptor;
    const char* fullName;
  } names[] = {
      {"I", "int"},
      {"[J", "long[]"},
      {"[Z", "boolean[]"},
      {"V", "void"},
      {"", ""},
      {"Ljava/lang/String;", "java.lang.String"},
      {"[[Ljava/lang/Object;", "java.lang.Object[][]"},
      {"java/util/Map$Entry", "java.util.Map$Entry"},
      {"IJ", "IJ"},
      {"[[", "[][]"},
      {"L;", ""},
  };
  for (const Case& c : names) {
    EXPECT_EQ(str(SignatureUtil::convertClassSignatureToFullName(c.descriptor)), c.fullName) << c.descriptor;
  }

  struct MethodCase {
    const char* descriptor;
    const char* parameters;
    const char* returnType;
  } methods[] = {
      {"(ILjava/lang/String;[[J)V", "(int, java.lang.String, long[][])", "void"},
      {"()V", "()", "void"},
      {"(I)V", "(int)", "void"},
      {"()[Ljava/lang/String;", "()", "java.lang.String[]"},
      {"(BCDFSZ)Z", "(byte, char, double, float, short, boolean)", "boolean"},
      {"", "()", "void"},
      {"IJ", "()", "void"},
      {")I", "()", "void"},
      {"(Ljava/util/Map$Entry;I)Ljava/util/List;", "(java.util.Map$Entry, int)", "java.util.List"},
      // A class name cut off by the closing parenthesis ends there.
      {"(Ljava/lang)", "(java.lang)", ""},
  };
  for (const MethodCase& c : methods) {
    XS descriptor(c.descriptor);
    EXPECT_EQ(str(SignatureUtil::convertMethodSignatureToParameters(descriptor)), c.parameters) << c.descriptor;
    EXPECT_EQ(str(SignatureUtil::getReturnTypeFromMethodSignature(descriptor)), c.returnType) << c.descriptor;
  }
}

TEST(SignatureUtil, ValidityChecks) {
  struct Case {
    const char* text;
    bool identifier;      // wildcards allowed
    bool identifierNoWc;  // wildcards not allowed
    bool typeName;        // wildcards allowed
    bool typeNameNoWc;
    bool parameter;
  } cases[] = {
      {"", false, false, false, false, false},
      {"foo", true, true, true, true, true},
      {"$x_1", true, true, true, true, true},
      {"1x", false, false, false, false, false},
      {"*", true, false, true, false, true},
      {"*Service", true, false, true, false, true},
      {"com.example.*", false, false, true, false, true},
      {"java.util.Map$Entry", false, false, true, true, true},
      {"com/example/Foo", false, false, false, false, false},
      {"a.b.", false, false, false, false, false},
      {".a", false, false, false, false, false},
      {"a..b", false, false, false, false, false},
      {"caf\xc3\xa9", true, true, true, true, true},
      {"int", true, true, true, true, true},
      {"String[]", false, false, false, false, true},
      {"java.lang.Object[][]", false, false, false, false, true},
      {"*[]", false, false, false, false, true},
      {"int[*]", false, false, false, false, true},
      {"[]", false, false, false, false, false},
      {"int[", false, false, false, false, false},
      {"int]", false, false, false, false, false},
      {"int[[]]", false, false, false, false, false},
      {"int[]x", false, false, false, false, false},
      {"a b", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    XS text(c.text);
    EXPECT_EQ(isValidJavaIdentifier(text, true), c.identifier) << c.text;
    EXPECT_EQ(isValidJavaIdentifier(text, false), c.identifierNoWc) << c.text;
    EXPECT_EQ(isValidTypeName(text, true), c.typeName) << c.text;
    EXPECT_EQ(isValidTypeName(text, false), c.typeNameNoWc) << c.text;
    EXPECT_EQ(isValidParameterTypePattern(text), c.parameter) << c.text;
  }
}

TEST(SignatureUtil, ExpandJavaLangType) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"String", "java.lang.String"}, {"String[]", "java.lang.String[]"}, {"Object", "java.lang.Object"},
      {"Object[]", "java.lang.Object[]"}, {"Class", "java.lang.Class"}, {"Class[]", "Class[]"},
      {"Integer", "Integer"}, {"string", "string"}, {"java.lang.String", "java.lang.String"},
  };
  for (const Case& c : cases) {
    XS text(c.in);
    expandJavaLangType(&text);
    EXPECT_EQ(str(text), c.out) << c.in;
  }
  EXPECT_AGENT_FAILURE(expandJavaLangType(nullptr), "assertion failed: value is NULL");
}

TEST(SignatureUtil, ParseMethodPattern) {
  const char* const SYNTAX = "invalid pattern syntax, must be <class>:<method>(<params>)";
  const char* const CLASS_AT =
      "class pattern with annotation is invalid, must be: @<annotation pattern> <class pattern>";
  const char* const METHOD_AT =
      "method pattern with annotation is invalid, must be: @<annotation pattern> <method pattern>";
  struct Case {
    const char* pattern;
    const char* error;
    // The parts on success: class, method, parameters, return, class and
    // method annotation.
    const char* parts[6];
  } cases[] = {
      // The worked example and the defaults.
      {"com.example.*Service : @com.example.Traced init* ( String , int[] ) void", "",
       {"com.example.*Service", "init*", "(java.lang.String, int[])", "void", "", "com.example.Traced"}},
      {"*:*(*)", "", {"*", "*", "(*)", "*", "", ""}},
      {"java.lang.Thread : sleep(*)", "", {"java.lang.Thread", "sleep", "(*)", "*", "", ""}},
      // Parameter lists.
      {"a.B:m()", "", {"a.B", "m", "()", "*", "", ""}},
      {"a.B:m( )", "", {"a.B", "m", "()", "*", "", ""}},
      {"a.B:m(,)", "", {"a.B", "m", "()", "*", "", ""}},
      {"a.B:m(int,,long)", "", {"a.B", "m", "(int, long)", "*", "", ""}},
      {"a.B:m(String)", "", {"a.B", "m", "(java.lang.String)", "*", "", ""}},
      {"a.B:m(Class[])", "", {"a.B", "m", "(Class[])", "*", "", ""}},
      {"a.B:m(byte[],int , int)", "", {"a.B", "m", "(byte[], int, int)", "*", "", ""}},
      // Return types.
      {"a.B:m(int) String", "", {"a.B", "m", "(int)", "java.lang.String", "", ""}},
      {"a.B:m(int)(x)", "", {"a.B", "m", "(int)", "*", "", ""}},
      {"a.B:m() Object[] ", "", {"a.B", "m", "()", "java.lang.Object[]", "", ""}},
      // Method names.
      {"a.B:<init>(*)", "", {"a.B", "<init>", "(*)", "*", "", ""}},
      {"a.B:<clinit>()", "", {"a.B", "<clinit>", "()", "*", "", ""}},
      // Annotations.
      {"@Ann a.B:m()", "", {"a.B", "m", "()", "*", "Ann", ""}},
      {"@a.* a.B:@*Traced m*()", "", {"a.B", "m*", "()", "*", "a.*", "*Traced"}},
      // Every error text with the part that follows it.
      {"", SYNTAX, {}},
      {"a.B:m", SYNTAX, {}},
      {"a.B(:m)", SYNTAX, {}},
      {"a.B:m)(", SYNTAX, {}},
      {"@Ann:m()", CLASS_AT, {}},
      {"@ a.B:m()", CLASS_AT, {}},
      {"a..B:m()", "class name pattern is invalid: a..B", {}},
      {"a.B.:m()", "class name pattern is invalid: a.B.", {}},
      {" :m()", "class name pattern is invalid: ", {}},
      {"@A b C:m()", "class annotation pattern is invalid: A b", {}},
      {"a.B:@Ann\tm()", METHOD_AT, {}},
      {"a.B:@ m()", METHOD_AT, {}},
      {"a.B:<foo>()", "method name pattern is invalid: <foo>", {}},
      {"a.B:a.m()", "method name pattern is invalid: a.m", {}},
      {"a.B:@1x m()", "method annotation pattern is invalid: 1x", {}},
      {"a.B:m(int) x y", "return type pattern is invalid: x y", {}},
      {"a.B:m(int) int[", "return type pattern is invalid: int[", {}},
      {"a.B:m(int, )", "parameter pattern is invalid: ", {}},
      {"a.B:m(int, x y, [])", "parameter pattern is invalid: x y", {}},
      // The return type is checked before the parameters.
      {"a.B:m(x y) z z", "return type pattern is invalid: z z", {}},
  };
  for (const Case& c : cases) {
    XS parts[6];
    XS error = SignatureUtil::parseMethodPattern(XS(c.pattern), parts[0], parts[1], parts[2], parts[3], parts[4],
                                                 parts[5]);
    EXPECT_EQ(str(error), c.error) << c.pattern;
    if (*c.error != 0) continue;
    for (int i = 0; i < 6; i++) EXPECT_EQ(str(parts[i]), c.parts[i]) << c.pattern << " part " << i;
  }
}

}  // namespace
