// The exit's way out of the VM's object-free posting. Switching the events
// off, and the VM's own flush of them at VM death, wait for a thread that is
// posting them without letting a safepoint through, while that thread stops
// at any safepoint asked for meanwhile, after its last handler: neither ever
// goes on. So the exit switches them off only once the VM's posting thread
// stayed off the processor across a heap walk that took the dead objects left
// in the tag tables, with no handler running and none delivered elsewhere.
#pragma once

// The state letter of a /proc stat text ('R' runnable, 'S' sleeping, ...),
// 0 when the text holds none.
char threadStateInStat(const char* text, int length);
// Kernel id of this process's thread of that name, 0 when there is none.
int findThreadByName(const char* name);
// Waits until the VM posts no object-free event, however long its posting
// takes, then switches the events off in every tagging environment.
void leaveObjectFreePosting();
