// Text substitution in the constant pool, removal of macro methods and the
// inner-class query (ClassFile members; see ClassFile.h).
#include <cstring>

#include "classfile/Check.h"
#include "classfile/ClassFile.h"
#include "classfile/SimpleAttributes.h"

static bool occursAt(const XStringImpl<char>& text, int position, const XStringImpl<char>& what) {
  return position + what.length <= text.length && std::memcmp(text.text + position, what.text, what.length) == 0;
}

static bool contains(const XStringImpl<char>& text, const XStringImpl<char>& what) {
  for (int p = 0; p + what.length <= text.length; p++) {
    if (occursAt(text, p, what)) return true;
  }
  return false;
}

void ClassFile::patchConstantPool(const XVectorSafe<XStringImpl<char> >* from,
                                  const XVectorSafe<XStringImpl<char> >* to) {
  CF_CHECK_NOT_NULL(from, "ClassFile");
  CF_CHECK_NOT_NULL(to, "ClassFile");
  // Pairs without a replacement are left out rather than read past `to`.
  int pairs = from->length < to->length ? from->length : to->length;
  for (int i = 0; i < pairs; i++) {
    const XStringImpl<char>& oldText = from->items[i];
    const XStringImpl<char>& newText = to->items[i];
    if (oldText.length == 0) continue;
    for (int slot = 1; slot < constantPool.length; slot++) {
      ConstantPoolInfo* entry = constantPool.items[slot];
      if (entry == nullptr || entry->tag != ConstantUtf8Info::TAG) continue;
      ConstantUtf8Info* utf8 = static_cast<ConstantUtf8Info*>(entry);
      if (!contains(utf8->value, oldText)) continue;
      XStringImpl<char> patched;
      for (int p = 0; p < utf8->value.length;) {
        if (occursAt(utf8->value, p, oldText)) {
          patched.append(newText);
          p += oldText.length;
        } else {
          patched.appendChar(utf8->value.text[p]);
          p++;
        }
      }
      utf8->setValue(patched);
    }
  }
}

void ClassFile::removeUnusedMacroMethods() {
  XVectorSafe<XStringImpl<char> > from;
  XVectorSafe<XStringImpl<char> > to;
  int i = 0;
  while (i < methods.length) {
    const XStringImpl<char>& name = methods.items[i]->getName();
    bool macro = name.length >= 2 && name.startsWith("$$") && XStringImpl<char>::endsWith(name.text, "$$");
    if (!macro) {
      i++;
      continue;
    }
    from.push(name);
    to.push(XStringImpl<char>());
    MethodInfo* method = methods.items[i];
    methods.removeRange(i, i + 1);
    delete method;
  }
  patchConstantPool(&from, &to);
}

void ClassFile::fillInnerClassNames(XVectorSafe<XStringImpl<char> >* out) const {
  CF_CHECK_NOT_NULL(out, "ClassFile");
  for (int i = 0; i < attributes.length; i++) {
    if (hasName(attributes.items[i], InnerClassesAttribute::NAME)) {
      static_cast<const InnerClassesAttribute*>(attributes.items[i])->fillClassNames(&constantPool, thisClass, out);
      return;
    }
  }
}
