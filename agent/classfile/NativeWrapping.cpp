// Native-method wrapping; see NativeWrapping.h.
#include "classfile/NativeWrapping.h"

#include <cstring>

#include "classfile/ByteCodeGenerator.h"
#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/CodeAttribute.h"
#include "classfile/InstrumentationSupport.h"
#include "classfile/MethodInfo.h"
#include "classfile/SignatureUtil.h"
#include "db/XMethod.h"
#include "foundation/Logger.h"
#include "startup/AgentFlags.h"
#include "startup/Options.h"
#include "startup/SettingsText.h"

static const char* const SOURCE = "NativeWrapping";

typedef XStringImpl<char> XS;

namespace {

// The flight recorder's natives take the caller's stack a fixed number of
// frames up: a wrapper's frames would shift it.
const char* const DEFAULT_EXCLUDED_PREFIXES =
    "java/lang/ClassLoader\n"
    "java/lang/Throwable\n"
    "sun/reflect/\n"
    "java/lang/invoke/\n"
    "java/lang/Double\n"
    "java/lang/Float\n"
    "java/lang/Class\n"
    "java/lang/SecurityManager\n"
    "java/security/AccessController\n"
    "sun/misc/Unsafe\n"
    "jdk/internal/misc/Unsafe\n"
    "java/util/ResourceBundle\n"
    "com/ibm/oti/vm\n"
    "jdk/internal/loader/NativeLibrary\n"
    "jdk/internal/loader/NativeLibraries\n"
    "jdk/jfr/internal/JVM\n";

// The JDK binds a native through its native-library classes: wrapping
// theirs makes binding the prefixed copy need itself (Java 22 and later).
// Left alone whatever "disable_natives.txt" says, as the program could not
// run otherwise.
const char* const ALWAYS_EXCLUDED_PREFIXES[] = {"jdk/internal/loader/NativeLibrary",
                                                "jdk/internal/loader/NativeLibraries"};

// Both names of the JDK's intrinsic annotation: the older one, and the one
// of JDK 16 and later, which alone marks Reflection.getCallerClass.
const char* const INTRINSIC_ANNOTATIONS[] = {"Ljdk/internal/HotSpotIntrinsicCandidate;",
                                             "Ljdk/internal/vm/annotation/IntrinsicCandidate;"};

const XVectorSafe<XS>& excludedPrefixes() {
  static XVectorSafe<XS>* prefixes = [] {
    auto* lines = new XVectorSafe<XS>();
    splitConfigFile(lines, readConfigFromFile(XS(), "disable_natives.txt", DEFAULT_EXCLUDED_PREFIXES));
    return lines;
  }();
  return *prefixes;
}

bool withWait() {
  static const bool value = !ourIsIbm || ourIsOpenJ9 || ourOptions.isInternalOption("_with_wait");
  return value;
}
bool withCurrentTimeMillis() {
  static const bool value = !ourOptions.isInternalOption("_skip_currentTimeMillis");
  return value;
}
bool withNanoTime() {
  static const bool value = ourOptions.isInternalOption("_with_nanoTime");
  return value;
}
bool withIntrinsics() {
  static const bool value = ourOptions.isInternalOption("_with_intrinsic_candidates");
  return value;
}
bool debugIntrinsics() {
  static const bool value = ourOptions.isDebug("intrinsic_candidates");
  return value;
}

bool isIntrinsicCandidate(MethodInfo* m) {
  for (const char* annotation : INTRINSIC_ANNOTATIONS) {
    if (m->hasMatchingAnnotation(annotation)) return true;
  }
  return false;
}

enum Decision { SKIP, WRAP, SKIP_INTRINSIC };

// Rules 1 to 6 for one native of class c.
Decision decide(const XS& c, MethodInfo* m, bool& logIntrinsic) {
  const XS& name = m->getName();
  bool force = false;
  if (c == "java/lang/System") {
    if (ourIsIbm) return SKIP;
    if (name == "arraycopy") {
      force = true;
    } else if (name == "currentTimeMillis" && withCurrentTimeMillis()) {
      force = true;
    } else if (name == "nanoTime" && withNanoTime()) {
      force = true;
    } else {
      return SKIP;
    }
  } else if (c == "java/lang/Object") {
    if (name != "wait" || !withWait()) return SKIP;
  } else if (name == "registerNatives" && c.startsWith("java/lang/")) {
    return SKIP;
  }
  if (!force && c.startsWith("j")) {
    if (ourIsIbm && (c == "java/lang/String" || c.startsWith("java/lang/reflect"))) return SKIP;
    if (c == "java/lang/Thread" && (name == "isInterrupted" || name == "interruptedImpl" || name == "currentThread")) {
      return SKIP;
    }
  }
  // Rule 6: the annotation is looked at unless intrinsics are wanted and
  // nobody debugs them.
  if (withIntrinsics() && !debugIntrinsics() && !shouldDebugBCI()) return WRAP;
  if (isIntrinsicCandidate(m)) {
    if (!withIntrinsics() && !force) return SKIP_INTRINSIC;
    logIntrinsic = true;
  }
  return WRAP;
}

// The load of local slot for a parameter descriptor starting at type.
void emitLoad(ByteCodeGenerator& g, const char* type, int slot, const XS& descriptor, int at) {
  int shortBase;
  int longForm;
  switch (type[0]) {
    case 'B': case 'C': case 'I': case 'S': case 'Z': shortBase = 0x1A; longForm = 0x15; break;
    case 'J': shortBase = 0x1E; longForm = 0x16; break;
    case 'F': shortBase = 0x22; longForm = 0x17; break;
    case 'D': shortBase = 0x26; longForm = 0x18; break;
    case 'L': case '[': shortBase = 0x2A; longForm = 0x19; break;
    default: Logger::error(XS("Invalid descriptor: ") + XS(descriptor.text + at), SOURCE, __LINE__);
  }
  if (slot < 4) {
    g.bytes.push(static_cast<unsigned char>(shortBase + slot));
  } else if (slot < 256) {
    g.bytes.push(static_cast<unsigned char>(longForm));
    g.bytes.push(static_cast<unsigned char>(slot));
  } else {
    g.bytes.push(0xC4);
    g.bytes.push(static_cast<unsigned char>(longForm));
    g.pushShortValue(slot);
  }
}

}  // namespace

void logSkippedNative(MethodInfo* m, const char* reason) {
  XS text = XS("-n ") + m->getName();
  if (reason != nullptr) text = text + " " + reason;
  verboseMessage(text);
}

void logSkippedNatives(ClassFile* cf) {
  XVector<MethodInfo*, 10>& methods = cf->getMethods();
  for (int i = 0; i < methods.length; i++) {
    if (methods.items[i]->isNative()) {
      verboseMessage("-n");
      return;
    }
  }
}

bool wrapNativeMethods(ClassFile* cf) {
  CF_CHECK_NOT_NULL(cf, SOURCE);
  const XVectorSafe<XS>& prefixes = excludedPrefixes();
  const XS c = cf->getSignature();
  for (const char* always : ALWAYS_EXCLUDED_PREFIXES) {
    if (c.startsWith(always)) {
      logSkippedNatives(cf);
      return false;
    }
  }
  for (int i = 0; i < prefixes.length; i++) {
    if (c.startsWith(prefixes.items[i].text)) {
      logSkippedNatives(cf);
      return false;
    }
  }
  bool wrapped = false;
  XVector<MethodInfo*, 10>& methods = cf->getMethods();
  const int present = methods.length;
  for (int i = 0; i < present; i++) {
    MethodInfo* m = methods.items[i];
    if (!m->isNative()) continue;
    bool logIntrinsic = false;
    Decision decision = decide(c, m, logIntrinsic);
    if (decision == SKIP) {
      logSkippedNative(m, nullptr);
      continue;
    }
    if (decision == SKIP_INTRINSIC) {
      logSkippedNative(m, "intrinsicCandidate");
      continue;
    }
    if (logIntrinsic) Logger::message(XS("intrinsicCandidate: ") + m->getName());
    verboseMessage(XS("N ") + m->getName());
    // Copies: wrapping appends to the pool and the method list.
    XS name = m->getName();
    XS descriptor = m->getDescriptor();
    instrumentNativeMethod(cf, m);
    XMethod::getByName(SignatureUtil::convertClassSignatureToFullName(c.text), name,
                       SignatureUtil::convertMethodSignatureToParameters(descriptor),
                       SignatureUtil::getReturnTypeFromMethodSignature(descriptor), cf->getSourceName(), true);
    wrapped = true;
  }
  return wrapped;
}

void instrumentNativeMethod(ClassFile* cf, MethodInfo* m) {
  CF_CHECK_NOT_NULL(cf, SOURCE);
  CF_CHECK_NOT_NULL(m, SOURCE);
  CF_CHECK(m->getCodeAttribute() == nullptr, SOURCE);
  // The body's attribute needs the name "Code", which a class whose every
  // method is native or abstract does not have.
  cf->findOrCreateUtf8(CodeAttribute::NAME);
  const XS name = m->getName();
  const XS descriptor = m->getDescriptor();
  const XS newName = ourNativeMethodPrefix + name;
  cf->findOrCreateMethod(newName, descriptor, m->getAccessFlags());
  int ref = cf->findOrCreateMethodRef(cf->getSignature(), newName, descriptor);

  int returnOp;
  int returnSize;
  if (XS::endsWith(descriptor.text, ")V")) {
    returnOp = 0xB1;
    returnSize = 0;
  } else if (descriptor.indexOf(")L") >= 0 || descriptor.indexOf(")[") >= 0) {
    returnOp = 0xB0;
    returnSize = 1;
  } else if (XS::endsWith(descriptor.text, ")D")) {
    returnOp = 0xAF;
    returnSize = 2;
  } else if (XS::endsWith(descriptor.text, ")J")) {
    returnOp = 0xAD;
    returnSize = 2;
  } else if (XS::endsWith(descriptor.text, ")F")) {
    returnOp = 0xAE;
    returnSize = 1;
  } else {
    returnOp = 0xAC;
    returnSize = 1;
  }

  ByteCodeGenerator g;
  int slot = 0;
  if (!m->isStatic()) {
    g.bytes.push(0x2A);
    slot = 1;
  }
  const char* d = descriptor.text;
  int at = d[0] == '(' ? 1 : 0;
  while (d[at] != ')' && d[at] != '\0') {
    int start = at;
    while (d[at] == '[') at++;
    if (at > start && (d[at] == '\0' || std::strchr("BCDFIJSZL", d[at]) == nullptr)) {
      Logger::error(XS("Invalid descriptor: ") + XS(d + start), SOURCE, __LINE__);
    }
    if (d[at] == 'L') {
      while (d[at] != ';' && d[at] != '\0') at++;
      if (d[at] == '\0') Logger::error(XS("Invalid descriptor: ") + XS(d + start), SOURCE, __LINE__);
    }
    bool array = at > start;
    emitLoad(g, d + start, slot, descriptor, start);
    slot += !array && (d[at] == 'J' || d[at] == 'D') ? 2 : 1;
    at++;
  }
  if (d[at] != ')') Logger::error(XS("Invalid descriptor: ") + XS(d + at), SOURCE, __LINE__);
  g.bytes.push(static_cast<unsigned char>(m->isStatic() ? 0xB8 : m->isPrivate() ? 0xB7 : 0xB6));
  g.pushShortValue(ref);
  g.bytes.push(static_cast<unsigned char>(returnOp));

  m->makeNotNative();
  CodeAttribute* code = m->createCodeAttribute();
  CF_CHECK_NOT_NULL(code, SOURCE);
  code->incMaxStackCount(returnSize > slot ? returnSize : slot);
  code->incMaxLocalsCount(slot);
  code->parseStackMapTable(cf, m);
  XVector<unsigned char, 10> body(g.bytes.length);
  for (int i = 0; i < g.bytes.length; i++) body.push(0);
  g.applyTo(body.items);
  code->setCode(body.items, body.length);
}
