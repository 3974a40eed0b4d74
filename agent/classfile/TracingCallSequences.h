// The code the tracing and allocation instrumentation inserts, byte for
// byte: entry, exit and line calls of the runtime class, the code after a
// new, and the allocation call after a constructor call or an array
// creation. Locals are always addressed wide and constants with ldc_w or
// ldc2_w, so every sequence has a fixed length; in methods with a switch
// every sequence is a multiple of 4 bytes so switch padding stays valid.
#pragma once

#include "foundation/XString.h"

class ClassFile;

// Instruction types of one instrumentation point.
enum TracingPointType {
  METHOD_EXIT = 1,
  NEW_WITHOUT_DUP = 2,
  NEW_UNTRACKED = 3,
  ARRAY_CREATION = 4,
  INIT_AFTER_DUP = 5,
  INIT_WITHOUT_DUP = 6,
  CALL_SITE_LINE = 7,
  NEW_BEFORE_SWAP = 8,
};

constexpr int NEW_CODE_LENGTH = 4;

// The exit by exception, placed behind the body of a traced method and
// covered by a catch-all entry last in the table: the thrown object is kept
// in a local while the exit hook gets the method index inverted (~index),
// then thrown on. A second entry covers the hook call: should that call
// itself fail (no stack left), the new throwable is dropped and the kept
// one thrown. A fixed layout at the end of the code, so that the exception
// events can tell these catches and rethrows from the program's own.
// Offsets in it: 0 wide astore, 4 ldc_w, 7 wide lload, 11 invokestatic,
// 14 wide aload, 18 athrow; 19 pop (the guard's handler), 20 wide aload,
// 24 athrow.
constexpr int EXCEPTION_EXIT_CODE_LENGTH = 25;
constexpr int EXCEPTION_EXIT_HOOK_START = 4;
constexpr int EXCEPTION_EXIT_HOOK_END = 14;
constexpr int EXCEPTION_EXIT_RETHROW = 18;
constexpr int EXCEPTION_EXIT_GUARD = 19;
constexpr int EXCEPTION_EXIT_GUARD_RETHROW = 24;
constexpr int ALLOCATION_CODE_LENGTH = 24;

int ENTRY_CODE_LENGTH(bool padded, bool withAllocLocal);
int ALLOC_ONLY_ENTRY_CODE_LENGTH(bool withAllocLocal);
int EXIT_CODE_LENGTH(bool padded);
int INVOKE_LINE_NUMBER_CODE_LENGTH(bool padded);

void insertEntryCode(int entryRef, int idConst, int counterConst, int stateLocal, unsigned char* dst, int offset,
                     int allocLocal, bool padded);
void insertAllocOnlyEntryCode(unsigned char* dst, int offset, int allocLocal);
void insertExitCode(int exitRef, int idConst, int stateLocal, unsigned char* dst, int offset, bool padded);
// Writes the exit by exception at offset; stateLocal is the long tracing
// state, exceptionLocal a reference slot of its own.
void insertExceptionExitCode(int exitRef, int invertedIdConst, int stateLocal, int exceptionLocal, unsigned char* dst,
                             int offset);
void insertInvokeLineNumberCode(int lineRef, int stateLocal, unsigned char* dst, int offset, int line, bool padded);
void insertNewCodeStart(unsigned char* dst, int offset, int type);
void insertNewCodeEnd(int allocRef, unsigned char* dst, int offset, int type, int allocLocal, int classConst,
                      int siteConst, int line);
void insertNewArrayCode(int allocRef, unsigned char* dst, int offset, int allocLocal, int classConst, int siteConst,
                        int line);
// The code before a point (exit or line call); its length.
int insertCodeBefore(int type, int exitRef, int lineRef, int idConst, int stateLocal, unsigned char* dst, int offset,
                     int line, bool padded);
// The code after a point (types 2 to 6 and 8).
void insertCodeAfter(int type, int allocRef, unsigned char* dst, int offset, int allocLocal, int classConst,
                     int siteConst, int line);

// The index of the pseudo method "<<init>>" of the class named by the Class
// entry classIndex (with prefix in front of its name), made on first use.
int getPerClassMethodForClass(ClassFile* cf, int classIndex, XStringImpl<char> prefix);
// The same for the array class of a newarray type code.
int getPerClassMethodForPrimitiveArray(int atype);
