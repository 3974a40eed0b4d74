#include "memory/Progress.h"

#include "foundation/Logger.h"
#include "foundation/SocketSend.h"
#include "startup/Options.h"

namespace {

void putBigEndian(unsigned char* target, unsigned long value, int size) {
  for (int i = 0; i < size; i++) target[i] = static_cast<unsigned char>(value >> (8 * (size - 1 - i)));
}

}  // namespace

void Progress::updateProgressImpl(int percent) {
  if (ourOptions.isDebug("progress")) {
    XStringImpl<char> line("snapshot progress: ");
    line.appendLong(percent);
    Logger::message(line);
  }
  if (percent < 1) Logger::error("assertion failed", "Progress", 55);
  if (percent > 99) Logger::error("assertion failed", "Progress", 56);
  if (socket == 0) return;
  unsigned char message[16];
  putBigEndian(message, 0, 4);
  putBigEndian(message + 4, 123456789, 4);
  putBigEndian(message + 8, 1, 2);
  message[10] = 0x88;
  message[11] = 0xF8;
  putBigEndian(message + 12, static_cast<unsigned int>(percent), 4);
  x_send(socket, reinterpret_cast<const char*>(message), 16);
}
