// The JVMTI capabilities the main environment asks for and the agent's
// capability bits derived from the answer, the extra environments that keep
// separate sets of object tags, the event callbacks and enabled events, and
// the native-method prefix. Runs once per load, on the entry point's thread.
#pragma once

#include <jvmti.h>

// Fills `requested` by the capability rules (logging what is missing) and
// sets the capability bits they imply.
void chooseCapabilities(jvmtiEnv* jvmti, const jvmtiCapabilities& potential, jvmtiCapabilities* requested);
// chooseCapabilities and one AddCapabilities; false after printing why.
bool addCapabilities(const jvmtiCapabilities& potential);
// What the capabilities chosen for an attach leave out that the user asked
// for, told once the attach has succeeded.
void tellAttachNotices();

jvmtiEnv* createTaggableJVMTIEnv(bool withObjectFreeEvents);
// The full structure, or on a JVM that rejects it the one ending at
// VMObjectAlloc (unless heap sampling is in use).
void setEventCallbacks(jvmtiEnv* env, jvmtiEventCallbacks* callbacks);
// The main environment's callbacks as the capability bits ask for them.
void fillMainCallbacks(jvmtiEventCallbacks* callbacks);
// Extra environments, callbacks, enabled events and the prefix.
void wireEventsAndEnvironments();
