// The runtime archive carried in the library's read-only data (generated at
// build time from the Java sources under startup/java): the archive in
// parts, and the class file of com/tessaro/runtime/Callback, byte for byte
// its entry in the archive, followed by a zero byte that is not part of it.
#pragma once

extern const unsigned char* const ourCallbackJarParts[];
extern const int ourCallbackJarPartSizes[];
extern const int ourCallbackJarPartCount;
extern const long ourCallbackJarSize;

extern const unsigned char* const ourCallbackBytecode;
extern const int ourCallbackBytecodeSize;

// The trigger template probe class, byte for byte its archive entry.
extern const unsigned char* const ourMethodListenerProbeBytecode;
extern const int ourMethodListenerProbeBytecodeSize;
