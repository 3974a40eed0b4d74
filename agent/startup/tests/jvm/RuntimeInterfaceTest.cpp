// The runtime interface as built: the natives the Java class declares equal
// the registration table, every one exported, nothing else exported but the
// JVM entry points; the archive in the library equals the built jar, with
// the callback class byte for byte its entry; the hooks, body variants and
// Core methods the agent calls exist with their signatures.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agent/startup/tests/jvm/JvmHarness.h"
#include "classfile/ClassFile.h"
#include "foundation/DataInput.h"
#include "foundation/ZipReader.h"
#include "startup/CallbackNatives.h"
#include "startup/RuntimeArchiveData.h"

namespace kpxtest {
namespace {

using Method = std::pair<std::string, std::string>;

struct ClassMethods {
  std::vector<Method> natives;
  std::set<Method> publicStatic;
};

ClassMethods readClass(const std::string& path) {
  std::string bytes = readFileText(path);
  XVector<unsigned char, 10> data(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  DataInput in(data);
  ClassFile cf(in);
  ClassMethods result;
  EXPECT_FALSE(cf.isBroken()) << path;
  for (int i = 0; i < cf.methods.length; i++) {
    MethodInfo* method = cf.methods[i];
    Method m(method->getName().text, method->getDescriptor().text);
    if (method->isNative()) result.natives.push_back(m);
    if (method->isPublic() && method->isStatic()) result.publicStatic.insert(m);
  }
  return result;
}

std::string embeddedArchive() {
  std::string archive;
  for (int i = 0; i < ourCallbackJarPartCount; i++) {
    archive.append(reinterpret_cast<const char*>(ourCallbackJarParts[i]), ourCallbackJarPartSizes[i]);
  }
  return archive;
}

TEST(RuntimeInterfaceTest, CallbackDeclaresExactlyTheTableNativesAllPublicStatic) {
  ClassMethods callback = readClass(std::string(KPX_RUNTIME_CLASSES) + "/com/tessaro/runtime/Callback.class");
  ASSERT_EQ(ourAgentNativeMethodCount, 97);
  std::vector<Method> table;
  for (int i = 0; i < ourAgentNativeMethodCount; i++) {
    table.emplace_back(ourAgentNativeMethods[i].name, ourAgentNativeMethods[i].signature);
    if (i > 0) {
      EXPECT_LT(table[i - 1].first, table[i].first) << "table not ordered by name";
    }
  }
  EXPECT_EQ(callback.natives, table);
  for (const Method& native : callback.natives) EXPECT_EQ(callback.publicStatic.count(native), 1u) << native.first;
}

TEST(RuntimeInterfaceTest, HooksBodyVariantsAndCoreEntriesExist) {
  ClassMethods callback = readClass(std::string(KPX_RUNTIME_CLASSES) + "/com/tessaro/runtime/Callback.class");
  const Method hooks[] = {{"kpxMethodEntry", "(IJ)J"},
                          {"methodEntry_NA", "(IJ)J"},
                          {"methodEntry_A", "(IJ)J"},
                          {"methodEntry_CF4", "(IJ)J"},
                          {"methodEntry_CF8", "(IJ)J"},
                          {"kpxMethodExit", "(IJ)V"},
                          {"methodExit_NA", "(IJ)V"},
                          {"methodExit_A", "(IJ)V"},
                          {"kpxMethodLine", "(IJ)V"},
                          {"methodLine", "(IJ)V"},
                          {"kpxInit", "(Ljava/lang/Object;IISJ)I"},
                          {"init_A", "(Ljava/lang/Object;IISJ)I"},
                          {"init_CF4", "(Ljava/lang/Object;IISJ)I"},
                          {"init_CF8", "(Ljava/lang/Object;IISJ)I"}};
  for (const Method& hook : hooks) EXPECT_EQ(callback.publicStatic.count(hook), 1u) << hook.first;

  ClassMethods core = readClass(std::string(KPX_RUNTIME_CLASSES) + "/com/tessaro/runtime/Core.class");
  const Method entries[] = {
      {"init",
       "(IILjava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;Ljava/lang/String;IJIIZLjava/lang/"
       "String;)Z"},
      {"runOnJvmExitTriggers", "()V"},
      {"notifySgOnJvmExit", "()V"},
      {"captureSnapshotOnExit", "(J)V"},
      {"setupTracing", "()Z"},
      {"excludeByAdaptiveTracing", "(I)V"},
      {"ensureUnsafeCreated", "()Z"}};
  for (const Method& entry : entries) EXPECT_EQ(core.publicStatic.count(entry), 1u) << entry.first;
}

TEST(RuntimeInterfaceTest, LibraryExportsOnlyEntryPointsAndNatives) {
  std::string symbols;
  ASSERT_EQ(runTool({"/usr/bin/nm", "-D", "--defined-only", KPX_AGENT_LIBRARY}, &symbols), 0) << symbols;
  std::set<std::string> exported;
  std::istringstream lines(symbols);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string address, type, name;
    fields >> address >> type >> name;
    if (type == "A") continue;  // version node
    exported.insert(name);
  }
  const std::set<std::string> entryPoints = {"Agent_OnLoad", "Agent_OnAttach", "Agent_OnUnload", "JVM_OnLoad"};
  for (const std::string& name : exported) {
    EXPECT_TRUE(entryPoints.count(name) == 1 || name.rfind("Java_", 0) == 0) << "exported: " << name;
  }
  for (const std::string& name : entryPoints) EXPECT_EQ(exported.count(name), 1u) << name;
  for (int i = 0; i < ourAgentNativeMethodCount; i++) {
    EXPECT_EQ(exported.count(std::string("Java_com_tessaro_runtime_Callback_") + ourAgentNativeMethods[i].name), 1u)
        << ourAgentNativeMethods[i].name;
  }
}

TEST(RuntimeInterfaceTest, EmbeddedArchiveIsTheBuiltJarWithTheCallbackClassAsItsEntry) {
  std::string archive = embeddedArchive();
  EXPECT_EQ(static_cast<long>(archive.size()), ourCallbackJarSize);
  EXPECT_EQ(archive, readFileText(KPX_RUNTIME_JAR));
  for (int i = 0; i + 1 < ourCallbackJarPartCount; i++) EXPECT_EQ(ourCallbackJarPartSizes[i], 10240);

  std::string callback(reinterpret_cast<const char*>(ourCallbackBytecode), ourCallbackBytecodeSize);
  EXPECT_EQ(ourCallbackBytecode[ourCallbackBytecodeSize], 0);
  EXPECT_EQ(callback, readFileText(std::string(KPX_RUNTIME_CLASSES) + "/com/tessaro/runtime/Callback.class"));

  ZipHandle zip = OpenZip(KPX_RUNTIME_JAR);
  ASSERT_NE(zip, nullptr);
  std::vector<std::string> names;
  int callbackIndex = -1;
  long callbackSize = 0;
  for (int i = 0; i < GetZipItemCount(zip); i++) {
    ZipItem item;
    ASSERT_EQ(GetZipItem(zip, i, &item), ZIP_ITEM_OK);
    names.push_back(item.name.text);
    if (names.back() == "com/tessaro/runtime/Callback.class") {
      callbackIndex = i;
      callbackSize = item.uncompressedSize;
    }
  }
  std::vector<std::string> sorted = names;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(names, sorted) << "entries in a fixed order";
  ASSERT_GE(callbackIndex, 0);
  XVector<unsigned char, 10> entry;
  ASSERT_TRUE(unzipEntryToVector(&zip, static_cast<int>(callbackSize), callbackIndex, &entry));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(entry.items), entry.length), callback);
  CloseZipU(zip);
}

}  // namespace
}  // namespace kpxtest
