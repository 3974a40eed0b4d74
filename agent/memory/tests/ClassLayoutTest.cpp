// Class layouts built from JVMTI over a small scripted class model (the
// layout example: interfaces I0 {p}, I1 extends I0 {x}, I2 extends I0 {y};
// C1 implements I1 {static int a; int b}; C2 extends C1 implements I2
// {static int q; int r}): the field order JVMTI numbers, the first own
// field, the offsets, the superclass, the direct interfaces and the loader
// (C3's own, the boot loader for the others).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "agent/db/tests/DBTestSupport.h"
#include "memory/ClassLayouts.h"
#include "startup/AgentGlobals.h"

namespace kpxtest {
namespace {

struct ModelField {
  const char* name;
  const char* signature;
  int modifiers;
};

struct ModelClass {
  const char* signature;
  bool isInterface;
  int superclass;  // index, -1 none
  std::vector<int> interfaces;
  std::vector<ModelField> fields;
  jlong tag;
  int loader = -1;  // index of the loader object, -1 the boot loader
};

std::vector<ModelClass> ourModel;

jclass ref(int index) { return reinterpret_cast<jclass>(static_cast<intptr_t>(index + 1) << 4); }
int indexOf(jobject object) { return static_cast<int>((reinterpret_cast<intptr_t>(object) >> 4) - 1); }

char* copy(const char* text) {
  char* result = static_cast<char*>(malloc(strlen(text) + 1));
  strcpy(result, text);
  return result;
}

class ClassLayoutTest : public DBTest {
 protected:
  jvmtiInterface_1_ table = {};
  _jvmtiEnv jvmti = {};
  JNINativeInterface_ jniTable = {};
  JNIEnv_ jni = {};
  jvmtiEnv* saved = nullptr;

  void SetUp() override {
    DBTest::SetUp();
    const int S = 0x0008;
    ourModel = {
        {"LI0;", true, -1, {}, {{"p", "I", S}}, 11},
        {"LI1;", true, -1, {0}, {{"x", "I", S}}, 12},
        {"LI2;", true, -1, {0}, {{"y", "I", S}}, 13},
        {"Ljava/lang/Object;", false, -1, {}, {}, 14},
        {"LC1;", false, 3, {1}, {{"a", "I", S}, {"b", "I", 0}}, 15},
        {"LC2;", false, 4, {2}, {{"q", "I", S}, {"r", "I", 0}}, 16},
        {"LC3;", false, 5, {}, {{"s", "Ljava/lang/String;", 0}, {"j", "J", S}}, 17, 7},
        {"LPluginLoader;", false, 3, {}, {}, 18},
    };
    table.Deallocate = [](jvmtiEnv*, unsigned char* memory) {
      free(memory);
      return JVMTI_ERROR_NONE;
    };
    table.GetTag = [](jvmtiEnv*, jobject object, jlong* tag) {
      *tag = ourModel[indexOf(object)].tag;
      return JVMTI_ERROR_NONE;
    };
    table.GetClassStatus = [](jvmtiEnv*, jclass, jint* status) {
      *status = JVMTI_CLASS_STATUS_PREPARED | JVMTI_CLASS_STATUS_VERIFIED | JVMTI_CLASS_STATUS_INITIALIZED;
      return JVMTI_ERROR_NONE;
    };
    table.IsArrayClass = [](jvmtiEnv*, jclass, jboolean* array) {
      *array = JNI_FALSE;
      return JVMTI_ERROR_NONE;
    };
    table.IsInterface = [](jvmtiEnv*, jclass cls, jboolean* result) {
      *result = ourModel[indexOf(cls)].isInterface ? JNI_TRUE : JNI_FALSE;
      return JVMTI_ERROR_NONE;
    };
    table.GetClassSignature = [](jvmtiEnv*, jclass cls, char** signature, char** generic) {
      *signature = copy(ourModel[indexOf(cls)].signature);
      if (generic != nullptr) *generic = nullptr;
      return JVMTI_ERROR_NONE;
    };
    table.GetClassLoader = [](jvmtiEnv*, jclass cls, jobject* loader) {
      int index = ourModel[indexOf(cls)].loader;
      *loader = index < 0 ? nullptr : ref(index);
      return JVMTI_ERROR_NONE;
    };
    table.GetObjectSize = [](jvmtiEnv*, jobject, jlong* size) {
      *size = 96;
      return JVMTI_ERROR_NONE;
    };
    table.GetImplementedInterfaces = [](jvmtiEnv*, jclass cls, jint* count, jclass** interfaces) {
      const std::vector<int>& list = ourModel[indexOf(cls)].interfaces;
      *count = static_cast<jint>(list.size());
      *interfaces = static_cast<jclass*>(malloc(sizeof(jclass) * (list.size() + 1)));
      for (size_t i = 0; i < list.size(); i++) (*interfaces)[i] = ref(list[i]);
      return JVMTI_ERROR_NONE;
    };
    table.GetClassFields = [](jvmtiEnv*, jclass cls, jint* count, jfieldID** fields) {
      size_t n = ourModel[indexOf(cls)].fields.size();
      *count = static_cast<jint>(n);
      *fields = static_cast<jfieldID*>(malloc(sizeof(jfieldID) * (n + 1)));
      for (size_t i = 0; i < n; i++) (*fields)[i] = reinterpret_cast<jfieldID>(i + 1);
      return JVMTI_ERROR_NONE;
    };
    table.GetFieldName = [](jvmtiEnv*, jclass cls, jfieldID field, char** name, char** signature, char** generic) {
      const ModelField& f = ourModel[indexOf(cls)].fields[reinterpret_cast<size_t>(field) - 1];
      *name = copy(f.name);
      *signature = copy(f.signature);
      if (generic != nullptr) *generic = nullptr;
      return JVMTI_ERROR_NONE;
    };
    table.GetFieldModifiers = [](jvmtiEnv*, jclass cls, jfieldID field, jint* modifiers) {
      *modifiers = ourModel[indexOf(cls)].fields[reinterpret_cast<size_t>(field) - 1].modifiers;
      return JVMTI_ERROR_NONE;
    };
    jvmti.functions = &table;
    jniTable.GetSuperclass = [](JNIEnv*, jclass cls) {
      int parent = ourModel[indexOf(cls)].superclass;
      return parent < 0 ? static_cast<jclass>(nullptr) : ref(parent);
    };
    jniTable.DeleteLocalRef = [](JNIEnv*, jobject) {};
    jni.functions = &jniTable;
    saved = ourJVMTI;
    ourJVMTI = &jvmti;
  }

  void TearDown() override {
    ourJVMTI = saved;
    DBTest::TearDown();
  }

  static std::vector<std::string> names(const _ClassInfo& info) {
    std::vector<std::string> result;
    for (int i = 0; i < info.fields.length; i++) result.push_back(textOf(info.fields[i]->name));
    return result;
  }
  static std::vector<int> offsets(const _ClassInfo& info) {
    return std::vector<int>(info.offsets.items, info.offsets.items + info.offsets.length);
  }
};

TEST_F(ClassLayoutTest, FieldsComeInterfacesFirstThenSuperclassesThenOwn) {
  struct Case {
    int klass;
    const char* name;
    std::vector<std::string> fields;
    int firstOwnField;
    std::vector<int> offsets;
    int instanceSize;
    long superclassTag;
    std::vector<long> interfaces;
    long loaderTag;
  } cases[] = {
      {5, "C2", {"p", "y", "x", "a", "b", "q", "r"}, 5, {-1, -1, -1, -1, 4, 5, 0}, 8, 15, {13}, 0},
      {4, "C1", {"p", "x", "a", "b"}, 2, {-1, -1, 5, 0}, 4, 14, {12}, 0},
      {1, "I1", {"p", "x"}, 1, {-1, 5}, 0, 0, {11}, 0},
      // A reference is 4 bytes; statics of the class itself follow their 5-byte heads.
      {6, "C3", {"p", "y", "x", "a", "b", "q", "r", "s", "j"}, 7, {-1, -1, -1, -1, 8, -1, 4, 0, 5}, 12, 16, {}, 18},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    _ClassInfo info(&jni, ref(c.klass));
    EXPECT_EQ(textOf(info.name), c.name);
    EXPECT_EQ(names(info), c.fields);
    EXPECT_EQ(info.firstOwnField, c.firstOwnField);
    EXPECT_EQ(offsets(info), c.offsets);
    EXPECT_EQ(info.instanceSize, c.instanceSize);
    EXPECT_EQ(info.superclassTag, c.superclassTag);
    EXPECT_EQ(std::vector<long>(info.interfaceTags.items, info.interfaceTags.items + info.interfaceTags.length),
              c.interfaces);
    EXPECT_EQ(info.objectSize, 96);
    EXPECT_EQ(info.loaderTag, c.loaderTag);
  }
  _ClassInfo c3(&jni, ref(6));
  EXPECT_EQ(c3.instanceReferenceFields, 1);
  EXPECT_EQ(c3.instancePrimitiveFields, 2);
}

}  // namespace
}  // namespace kpxtest
