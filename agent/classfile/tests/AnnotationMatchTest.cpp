// Whether a method carries an annotation matching a pattern: empty
// patterns, visible and invisible attributes, elements skipped between
// annotations, and '*' spanning slashes.
#include <gtest/gtest.h>

#include "ClassBytes.h"
#include "agent/foundation/tests/LogCapture.h"
#include "classfile/MethodInfo.h"

using namespace kpxtest;

namespace {

// Methods: 0 without annotations, 1 with a visible @com.example.Traced, 2
// with an invisible annotation carrying every kind of element and then
// @jdk.internal.HotSpotIntrinsicCandidate, 3 with an empty attribute body.
std::unique_ptr<ClassFile> annotatedClass() {
  ClassBytes c;
  c.basic();
  int visible = c.utf8("RuntimeVisibleAnnotations");
  int invisible = c.utf8("RuntimeInvisibleAnnotations");
  int descriptor = c.utf8("()V");
  int value = c.utf8("value");
  Bytes traced = Out().u2(1).u2(c.utf8("Lcom/example/Traced;")).u2(0).bytes;
  Out rich;
  rich.u2(2).u2(c.utf8("Lcom/example/Rich;")).u2(4);
  rich.u2(value).u1('s').u2(value);                                       // string
  rich.u2(value).u1('e').u2(value).u2(value);                             // enum
  rich.u2(value).u1('@').u2(c.utf8("Lx/Nested;")).u2(1).u2(value).u1('I').u2(value);  // nested
  rich.u2(value).u1('[').u2(2).u1('c').u2(value).u1('[').u2(0);           // array
  rich.u2(c.utf8("Ljdk/internal/HotSpotIntrinsicCandidate;")).u2(0);
  c.methods.push_back(member(0x9, c.utf8("plain"), descriptor));
  c.methods.push_back(member(0x9, c.utf8("shown"), descriptor, {attribute(visible, traced)}));
  c.methods.push_back(member(0x9, c.utf8("hidden"), descriptor, {attribute(invisible, rich.bytes)}));
  c.methods.push_back(member(0x9, c.utf8("empty"), descriptor, {attribute(invisible, {})}));
  return parse(c.build());
}

TEST(AnnotationMatch, MethodAnnotations) {
  auto cf = annotatedClass();
  struct Case {
    const char* pattern;
    bool expected[3];
  } cases[] = {
      {"", {true, true, true}},
      {"Lcom/example/Traced;", {false, true, false}},
      {"L*Traced;", {false, true, false}},
      {"Lcom*", {false, true, true}},
      {"*", {false, true, true}},
      {"Ljdk/internal/HotSpotIntrinsicCandidate;", {false, false, true}},
      {"Ljdk/internal/HotSpotIntrinsicCandidate", {false, false, false}},
      {"L*/HotSpot*;", {false, false, true}},
      // Nested annotations are elements, not annotations of the method.
      {"Lx/Nested;", {false, false, false}},
      {"com.example.Traced", {false, false, false}},
  };
  for (const Case& c : cases) {
    for (int m = 0; m < 3; m++) {
      EXPECT_EQ(cf->getMethods()[m]->hasMatchingAnnotation(XStringImpl<char>(c.pattern)), c.expected[m])
          << c.pattern << " on method " << m;
    }
  }
}

TEST(AnnotationMatch, EmptyAttributeBodyFails) {
  auto cf = annotatedClass();
  MethodInfo* empty = cf->getMethods()[3];
  EXPECT_TRUE(empty->hasMatchingAnnotation(XStringImpl<char>("")));
  EXPECT_AGENT_FAILURE(empty->hasMatchingAnnotation(XStringImpl<char>("*")), "op=xvector::xvector");
}

}  // namespace
