// JVM identification; see JvmIdentification.h.
#include "startup/JvmIdentification.h"

namespace {

// An optional "-" and digits making up the whole text; false otherwise.
bool parseWholeNumber(const XStringImpl<char>& text, long* value) {
  if (text.length == 0) return false;
  bool error = false;
  *value = XStringImpl<char>::parseLongExt(text.text, &error);
  return !error;
}

XStringImpl<char> beforeFirst(const XStringImpl<char>& text, char separator) {
  for (int i = 0; i < text.length; i++) {
    if (text.text[i] == separator) return text.substring(0, i);
  }
  return text;
}

int majorFrom(const XStringImpl<char>& text) {
  long value = 0;
  if (!parseWholeNumber(text, &value)) return 0;
  return static_cast<int>(value);
}

}  // namespace

JvmIdentity identifyJvm(const XStringImpl<char>& vendor, const XStringImpl<char>& version, jint jvmtiVersion,
                        const XStringImpl<char>& classVersion) {
  JvmIdentity identity = {false, false, false, false};
  identity.isOpenJ9 = vendor.indexOf("OpenJ9") >= 0;
  identity.isIbm = identity.isOpenJ9 || vendor.startsWith("IBM");
  if ((vendor.startsWith("Oracle") && version.indexOf("R2") >= 0) || vendor.startsWith("BEA")) {
    identity.unsupported = true;
    identity.isJava9orNewer = true;
    return identity;
  }
  identity.isJava9orNewer = static_cast<unsigned int>(jvmtiVersion) > 0x3008FFFFU;
  if (static_cast<unsigned int>(jvmtiVersion) < 0x30090000U && version.length > 3 && version.text[2] == '.') {
    long number = 0;
    if (parseWholeNumber(version.substring(0, 2), &number) && ((number >= 1 && number <= 20) || number < 0)) {
      identity.unsupported = true;
      return identity;
    }
  }
  if (identity.isIbm && (version == "2.4" || classVersion == "50.0")) identity.unsupported = true;
  return identity;
}

int javaMajorVersion(const XStringImpl<char>& vmVersion, const XStringImpl<char>& specVersion) {
  int major = majorFrom(beforeFirst(beforeFirst(beforeFirst(vmVersion, '-'), '+'), '.'));
  if (major == 0) major = majorFrom(specVersion);
  return major;
}
