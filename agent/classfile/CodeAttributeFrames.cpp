// Frame editing for inserted code and handlers, and the restoration of
// argument types that compiled frames dropped; see CodeAttribute.h.
#include "classfile/Check.h"
#include "classfile/CodeAttribute.h"

static const char* const SOURCE = "CodeAttribute";

typedef XVector<VerificationType, 10> Types;

int StackMapFrame::slotCount(const Types& types) {
  int slots = 0;
  for (int i = 0; i < types.length; i++) slots += types.items[i].isWide() ? 2 : 1;
  return slots;
}

void StackMapFrame::addLocalVariables(const Types& newLocals, int maxLocals) {
  int start = maxLocals - slotCount(newLocals);
  int slots = slotCount(locals);
  // A frame with more locals than max_locals allows is not ours to fix.
  CF_CHECK(slots <= start, "StackMapFrame");
  for (; slots < start; slots++) locals.push(VerificationType());
  for (int i = 0; i < newLocals.length; i++) locals.push(newLocals.items[i]);
  cleanUpLocals();
}

// One entry per slot: every wide entry is followed by a Top.
static void toSlots(const Types& types, Types& slots) {
  for (int i = 0; i < types.length; i++) {
    slots.push(types.items[i]);
    if (types.items[i].isWide()) slots.push(VerificationType());
  }
}

static bool contains(const XVector<int, 10>& list, int value) {
  for (int i = 0; i < list.length; i++) {
    if (list.items[i] == value) return true;
  }
  return false;
}

void CodeAttribute::restrictToPreservedArguments(StackMapFrame* frame) const {
  Types restricted;
  for (int i = 0; i < frame->locals.length; i++) {
    const VerificationType& type = frame->locals.items[i];
    if (contains(preservedArgumentIndices, i)) {
      restricted.push(type);
    } else {
      restricted.push(VerificationType());
      if (type.isWide()) restricted.push(VerificationType());
    }
  }
  VerificationType::copyList(frame->locals, restricted);
}

Types* CodeAttribute::getKnownTypesForExceptionHandler(int handlerPc) const {
  if (handlerPc <= 0) return nullptr;
  Types* types = new Types();
  if (!hasStackMaps) return types;
  if (frames.length == 0) {
    delete types;
    Logger::error("assertion failed", SOURCE, __LINE__);
  }
  for (int i = 0; i < frames.length; i++) {
    if (frames.items[i]->offset == handlerPc) {
      VerificationType::copyList(*types, frames.items[i]->locals);
      break;
    }
  }
  return types;
}

void CodeAttribute::addStackMapFrames(const XVector<int, 10>& relativeOffsets, int base, VerificationType stackType,
                                      int superCallOffset, bool restrictLocals, const Types* localsOverride) {
  if (!hasStackMaps || relativeOffsets.length == 0) return;
  CF_CHECK(frames.length > 0, SOURCE);
  for (int i = 1; i < relativeOffsets.length; i++) CF_CHECK(relativeOffsets.items[i - 1] <= relativeOffsets.items[i], SOURCE);
  XVector<StackMapFrame*, 10> merged;
  merged.push(frames.items[0]);
  StackMapFrame* nearest = frames.items[0];
  int next = 1;
  for (int i = 0; i < relativeOffsets.length; i++) {
    int offset = base + relativeOffsets.items[i];
    while (next < frames.length && frames.items[next]->offset <= offset) {
      nearest = frames.items[next++];
      merged.push(nearest);
    }
    // A frame stands there already (also one made for a repeated offset).
    if (merged.peek()->offset == offset) continue;
    StackMapFrame* frame = new StackMapFrame(nearest, offset, stackType, superCallOffset);
    if (localsOverride != nullptr) {
      VerificationType::copyList(frame->locals, *localsOverride);
    } else if (restrictLocals) {
      restrictToPreservedArguments(frame);
    }
    merged.push(frame);
  }
  while (next < frames.length) merged.push(frames.items[next++]);
  frames.clear();
  for (int i = 0; i < merged.length; i++) frames.push(merged.items[i]);
}

void CodeAttribute::duplicateUninitializedStackMapFramesItem(int newOffset) {
  if (!hasStackMaps) return;
  CF_CHECK(frames.length > 0, SOURCE);
  for (int f = 0; f < frames.length; f++) {
    Types& stack = frames.items[f]->stack;
    for (int i = 0; i < stack.length; i++) {
      VerificationType type = stack.items[i];
      if (type.tag != VerificationType::Uninitialized || type.payload != newOffset) continue;
      stack.push(type);
      for (int k = stack.length - 1; k > i + 1; k--) stack.items[k] = stack.items[k - 1];
      stack.items[i + 1] = type;
      break;
    }
  }
}

bool CodeAttribute::tryRestoreWipedVariablesInStackMapTable(int superCallOffset) {
  if (preservedArgumentIndices.length == 0 || !hasStackMaps) return false;
  CF_CHECK(frames.length > 0, SOURCE);
  if (frames.length == 1) return false;
  Types initial;
  const Types& arguments = frames.items[0]->locals;
  for (int i = 0; i < arguments.length; i++) {
    initial.push(contains(preservedArgumentIndices, i) ? arguments.items[i] : VerificationType());
    if (arguments.items[i].isWide()) initial.push(VerificationType());
  }
  bool result = false;
  for (int f = 1; f < frames.length; f++) {
    StackMapFrame* frame = frames.items[f];
    Types slots;
    toSlots(frame->locals, slots);
    Types handlerSlots;
    Types* handlerTypes = getKnownTypesForExceptionHandler(findHandlerIndexForInstruction(frame->offset));
    if (handlerTypes != nullptr) {
      toSlots(*handlerTypes, handlerSlots);
      delete handlerTypes;
    }
    Types restored;
    bool changed = false;
    int limit = initial.length > handlerSlots.length ? initial.length : handlerSlots.length;
    int s = 0;
    while (s < limit) {
      VerificationType taken;
      if (s < slots.length && slots.items[s].tag != VerificationType::Top) {
        taken = slots.items[s];
      } else if (s < initial.length && initial.items[s].tag != VerificationType::Top) {
        taken = initial.items[s];
        changed = true;
      } else if (s < handlerSlots.length && handlerSlots.items[s].tag != VerificationType::Top) {
        taken = handlerSlots.items[s];
        changed = true;
      }
      restored.push(taken);
      s += taken.isWide() ? 2 : 1;
    }
    if (!changed) continue;
    while (s < slots.length) {
      restored.push(slots.items[s]);
      s += slots.items[s].isWide() ? 2 : 1;
    }
    VerificationType::copyList(frame->locals, restored);
    frame->cleanUpLocals();
    result = true;
    if (superCallOffset >= 0 && frame->locals.length > 0 &&
        frame->locals.items[0].tag == VerificationType::UninitializedThis && frame->offset > superCallOffset) {
      frame->locals.items[0] = VerificationType(VerificationType::Object, frame->locals.items[0].payload);
    }
  }
  return result;
}
