// The in-memory form of one Java class file. What the model does not
// interpret is kept byte for byte, so a class parsed and written unchanged
// comes back as it was (apart from the "StackMapTable" name its methods'
// frames need). Constants are only ever appended, through find-or-create.
// A class the model cannot read is `broken` and must not be used further.
#pragma once

#include "classfile/AttributeInfo.h"
#include "classfile/ConstantPoolInfo.h"
#include "classfile/FieldInfo.h"
#include "classfile/MethodInfo.h"
#include "foundation/DataInput.h"
#include "foundation/DataOutput.h"
#include "foundation/XMap.h"
#include "foundation/XString.h"
#include "foundation/XStringSet.h"
#include "foundation/XVector.h"

// The longest pool a class file can declare: its count is 16 bits.
const int MAX_CONSTANT_POOL_LENGTH = 65535;

class ClassFile {
 public:
  int magic;
  int majorVersion;
  int minorVersion;
  int accessFlags;
  int thisClass;
  int superClass;
  int interfacesCount;
  int* interfaces;
  ConstantPool constantPool;
  XVector<FieldInfo*, 10> fields;
  XVector<MethodInfo*, 10> methods;
  XVector<AttributeInfo*, 10> attributes;
  // Find-or-create caches: Utf8 text to index, name index to Class index,
  // Utf8 index to String index. The Utf8 keys are copies owned here, so a
  // text patched later never leaves a key pointing at freed memory.
  XMap<const char*, int> utf8Indexes;
  XVector<char*, 10> utf8Keys;
  XMap<int, int> classIndexes;
  XMap<int, int> stringIndexes;
  // Int and Long values to their first index: made by one scan of the pool
  // at the first such lookup, then kept current by find-or-create, so that
  // thousands of new constants do not rescan the pool each.
  XMap<int, int> intIndexes;
  XMap<long, int> longIndexes;
  bool numbersIndexed;
  // NameAndType and Methodref lookups by kind and their two indexes to the
  // index found or made: such entries never change once in the pool and
  // new ones go after it, so the first match stays the answer.
  XMap<long, int> refIndexes;
  // Classes that stack-map frames name but the pool has no Class entry
  // for: an Object type refers to deferredClasses[k] by the payload -2 - k
  // until a frame that must be written names it; deferredResolved[k] is
  // then the entry's index (0 before).
  XVectorSafe<XStringImpl<char> > deferredClasses;
  XVector<int, 10> deferredResolved;
  // Log texts already written for this class.
  XStringSet loggedTexts;
  bool broken;

  explicit ClassFile(DataInput& in);
  ~ClassFile();

  ClassFile(const ClassFile&) = delete;
  ClassFile& operator=(const ClassFile&) = delete;

  bool isBroken() const { return broken; }
  void writeClass(DataOutput& out);

  ConstantPool& getConstantPool() { return constantPool; }
  const ConstantPool& getConstantPool() const { return constantPool; }
  XVector<MethodInfo*, 10>& getMethods() { return methods; }
  const XVector<MethodInfo*, 10>& getMethods() const { return methods; }
  int getAccessFlags() const { return accessFlags; }
  int getThisClass() const { return thisClass; }
  int getMajorVersion() const { return majorVersion; }

  // Internal name of the Class entry at index.
  const XStringImpl<char>& getConstantClassSignature(int index) const;
  // Internal name of this class.
  const XStringImpl<char>& getSignature() const;
  // Null for a class without superclass.
  const XStringImpl<char>* getSuperClassSignature() const;
  // The first SourceFile attribute's value; empty without one.
  XStringImpl<char> getSourceName() const;
  bool hasInterfaces() const { return interfacesCount > 0; }
  bool hasDirectInterface(const XStringImpl<char>& name) const;
  // Internal names of the direct interfaces, in declaration order.
  void fillInterfaceNames(XVectorSafe<XStringImpl<char> >* out) const;

  MethodInfo* findMethod(const XStringImpl<char>& name, const XStringImpl<char>& descriptor);
  // The first method of that name; *several tells whether there is another.
  MethodInfo* findFirstMethod(const XStringImpl<char>& name, bool* several);

  int findOrCreateUtf8(const XStringImpl<char>& text);
  int findOrCreateConstantClass(int nameIndex);
  int findOrCreateStringInfo(const XStringImpl<char>& text);
  int findOrCreateNameAndType(int nameIndex, int descriptorIndex);
  int findOrCreateMethodRef(int classIndex, int nameIndex, int descriptorIndex);
  int findOrCreateMethodRef(const XStringImpl<char>& className, const XStringImpl<char>& methodName,
                            const XStringImpl<char>& descriptor);
  int findOrCreateIntInfo(int value);
  int findOrCreateLongInfo(long value);
  // Position of the method in the method list.
  int findOrCreateMethod(const XStringImpl<char>& name, const XStringImpl<char>& descriptor, int accessFlags);

  // The payload of an Object frame type of the class named name (internal
  // form, or an array descriptor): its Class entry's index when the pool
  // has one, else a deferred payload; nothing is added to the pool.
  int frameClassPayload(const XStringImpl<char>& name);
  // The class name of an Object frame payload, deferred or not.
  const XStringImpl<char>& getFrameClassName(int payload) const;
  // Gives every deferred class that a frame to be written names its pool
  // entry, and puts that index into every frame; only the frames of one
  // Code attribute are looked at when it is given. writeClass does this for
  // all methods before it writes the pool, and refuses a pool that has
  // then grown past MAX_CONSTANT_POOL_LENGTH.
  void resolveDeferredFrameClasses(CodeAttribute* only = nullptr);

  // Replaces in every Utf8 text each occurrence of from[i] by to[i], pair
  // after pair.
  void patchConstantPool(const XVectorSafe<XStringImpl<char> >* from, const XVectorSafe<XStringImpl<char> >* to);
  // Drops the methods named "$$...$$" and blanks their names in the pool.
  void removeUnusedMacroMethods();
  // The probe annotations of the first "RuntimeInvisibleAnnotations"
  // attribute (AnnotationsAttribute::fillMethodPatterns); nothing without one.
  void fillMethodPatterns(XVectorSafe<XStringImpl<char> >* patterns, XStringImpl<char>& instanceOf,
                          XVectorSafe<XStringImpl<char> >* retransformIfInstanceOf, bool* discard) const;
  // An empty pattern, or the pattern matches the type descriptor of one of
  // the class's visible or invisible annotations.
  bool hasMatchingAnnotation(const XStringImpl<char>& pattern) const;
  // Appends the dotted names of the inner classes of the first InnerClasses
  // attribute.
  void fillInnerClassNames(XVectorSafe<XStringImpl<char> >* out) const;

 private:
  void parse(DataInput& in);
  void releaseAll();
  int append(ConstantPoolInfo* entry);
  bool hasName(const AttributeInfo* attribute, const XStringImpl<char>& name) const;
  int findUtf8(const XStringImpl<char>& text);
  void indexNumbers();
  void substituteFramePayload(int from, int to);
  bool resolveOneDeferredFrameClass(CodeAttribute* code);
};

// The native-method prefix of wrapped natives.
extern XStringImpl<char> ourNativeMethodPrefix;
// Classes whose methods were too long for line calls.
extern XStringSet ourClassesWithLargeMethods;
// Classes whose native methods were wrapped.
extern XStringSet ourNamesOfClassesWithWrappedNatives;

// The big-endian int and the unsigned byte at data[pos].
int readInt4(const char* data, int pos);
int readByte(const char* data, int pos);
