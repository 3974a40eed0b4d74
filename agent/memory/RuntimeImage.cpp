#include "memory/RuntimeImage.h"

#include <dlfcn.h>
#include <jni.h>

#include "classfile/ClassFile.h"
#include "foundation/DataInput.h"
#include "foundation/XMap.h"
#include "startup/JvmtiUtils.h"

namespace {

const char* const SOURCE = "RuntimeImage";
const int ACC_INTERFACE = 0x0200;

// The image library's entry points, as the JVM itself uses them.
struct JImageFile;
typedef JImageFile* (*OpenFunction)(const char* name, jint* error);
typedef const char* (*PackageToModuleFunction)(JImageFile* image, const char* packageName);
typedef jlong (*FindResourceFunction)(JImageFile* image, const char* moduleName, const char* version,
                                      const char* name, jlong* size);
typedef jlong (*GetResourceFunction)(JImageFile* image, jlong location, char* buffer, jlong size);

// The library ignores the version; the JVM passes its own.
const char* const IMAGE_VERSION = "11.0";
// No class file comes near this; a larger size is a damaged image.
const jlong MAX_CLASS_SIZE = 64L * 1024 * 1024;

struct RuntimeImage {
  bool tried = false;
  JImageFile* image = nullptr;
  PackageToModuleFunction packageToModule = nullptr;
  FindResourceFunction findResource = nullptr;
  GetResourceFunction getResource = nullptr;
};

RuntimeImage ourImage;
// Internal name -> class, found or not; the keys are the classes' names.
XMap<const char*, ImageClass*>* ourClasses = nullptr;

void openRuntimeImage() {
  ourImage.tried = true;
  XStringImpl<char> home = getSystemProperty("java.home");
  if (home.length == 0) return;
  // Already loaded by the JVM: this only takes another reference.
  void* library = dlopen((home + "/lib/libjimage.so").text, RTLD_NOW);
  if (library == nullptr) return;
  auto open = reinterpret_cast<OpenFunction>(dlsym(library, "JIMAGE_Open"));
  ourImage.packageToModule = reinterpret_cast<PackageToModuleFunction>(dlsym(library, "JIMAGE_PackageToModule"));
  ourImage.findResource = reinterpret_cast<FindResourceFunction>(dlsym(library, "JIMAGE_FindResource"));
  ourImage.getResource = reinterpret_cast<GetResourceFunction>(dlsym(library, "JIMAGE_GetResource"));
  if (open == nullptr || ourImage.packageToModule == nullptr || ourImage.findResource == nullptr ||
      ourImage.getResource == nullptr) {
    return;
  }
  jint error = 0;
  ourImage.image = open((home + "/lib/modules").text, &error);
}

bool readClassBytes(const XStringImpl<char>& internalName, XVector<unsigned char, 10>* bytes) {
  if (!ourImage.tried) openRuntimeImage();
  if (ourImage.image == nullptr) return false;
  int slash = -1;
  for (int i = 0; i < internalName.length; i++) {
    if (internalName.text[i] == '/') slash = i;
  }
  // Classes of the unnamed package are never in the image.
  if (slash <= 0) return false;
  const char* module = ourImage.packageToModule(ourImage.image, internalName.substring(0, slash).text);
  if (module == nullptr) return false;
  jlong size = 0;
  jlong location =
      ourImage.findResource(ourImage.image, module, IMAGE_VERSION, (internalName + ".class").text, &size);
  if (location == 0 || size <= 0 || size > MAX_CLASS_SIZE) return false;
  bytes->clear();
  for (jlong i = 0; i < size; i++) bytes->push(0);
  return ourImage.getResource(ourImage.image, location, reinterpret_cast<char*>(bytes->items), size) == size;
}

void readImageClass(ImageClass* result) {
  XVector<unsigned char, 10> bytes;
  if (!readClassBytes(result->name, &bytes)) return;
  DataInput in(bytes);
  ClassFile file(in);
  if (file.isBroken()) return;
  result->isInterface = (file.getAccessFlags() & ACC_INTERFACE) != 0;
  const XStringImpl<char>* superclass = file.getSuperClassSignature();
  if (superclass != nullptr) result->superclass = *superclass;
  for (int i = 0; i < file.interfacesCount; i++) {
    result->interfaces.push(file.getConstantClassSignature(file.interfaces[i]));
  }
  const ConstantPool& pool = file.getConstantPool();
  for (int i = 0; i < file.fields.length; i++) {
    const FieldInfo* field = file.fields.items[i];
    result->fieldNames.push(poolUtf8(pool, field->nameIndex, SOURCE, __LINE__));
    result->fieldDescriptors.push(poolUtf8(pool, field->descriptorIndex, SOURCE, __LINE__));
    result->fieldModifiers.push(field->accessFlags);
  }
  result->found = true;
}

}  // namespace

const ImageClass& findRuntimeImageClass(const XStringImpl<char>& internalName) {
  if (ourClasses == nullptr) ourClasses = new XMap<const char*, ImageClass*>(1000);
  ImageClass* known = ourClasses->get(internalName.text, nullptr);
  if (known != nullptr) return *known;
  auto* found = new ImageClass();
  found->name = internalName;
  ourClasses->put(found->name.text, found);
  readImageClass(found);
  return *found;
}
