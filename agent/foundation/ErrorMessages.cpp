#include "foundation/ErrorMessages.h"

#include "foundation/OsSpecific.h"

namespace {

// Index = error number; null where the table has no text.
const char* const ENGLISH_TEXTS[] = {
    nullptr,
    "Operation not permitted",              // 1 EPERM
    "No such file or directory",            // 2 ENOENT
    "No such process",                      // 3 ESRCH
    "Interrupted function",                 // 4 EINTR
    "I/O error",                            // 5 EIO
    "No such device or address",            // 6 ENXIO
    "Argument list too long",               // 7 E2BIG
    "Exec format error",                    // 8 ENOEXEC
    "Bad file descriptor",                  // 9 EBADF
    "No child processes",                   // 10 ECHILD
    "Resource temporarily unavailable",     // 11 EAGAIN
    "Cannot allocate memory",               // 12 ENOMEM
    "Permission denied",                    // 13 EACCES
    "Bad address",                          // 14 EFAULT
    nullptr,                                // 15 ENOTBLK
    "Device or resource busy",              // 16 EBUSY
    "File exists",                          // 17 EEXIST
    "Invalid cross-device link",            // 18 EXDEV
    "No such device",                       // 19 ENODEV
    "Not a directory",                      // 20 ENOTDIR
    "Is a directory",                       // 21 EISDIR
    "Invalid argument",                     // 22 EINVAL
    "Too many open files in system",        // 23 ENFILE
    "Too many open files",                  // 24 EMFILE
    "Inappropriate I/O control operation",  // 25 ENOTTY
    nullptr,                                // 26 ETXTBSY
    "File too large",                       // 27 EFBIG
    "No space left on device",              // 28 ENOSPC
    "Invalid seek",                         // 29 ESPIPE
    "Read-only file system",                // 30 EROFS
    "Too many links",                       // 31 EMLINK
    "Broken pipe",                          // 32 EPIPE
    "Numerical argument out of domain",     // 33 EDOM
    "Numerical result out of range",        // 34 ERANGE
    "Resource deadlock avoided",            // 35 EDEADLK
    "File name too long",                   // 36 ENAMETOOLONG
    "No locks available",                   // 37 ENOLCK
    "Function not supported",               // 38 ENOSYS
    "Directory not empty",                  // 39 ENOTEMPTY
};

const int ENGLISH_TEXT_COUNT = static_cast<int>(sizeof(ENGLISH_TEXTS) / sizeof(ENGLISH_TEXTS[0]));

}  // namespace

XStringImpl<char> getEnglishErrorMessage(int error) {
  if (error <= 0 || error >= ENGLISH_TEXT_COUNT || ENGLISH_TEXTS[error] == nullptr) return XStringImpl<char>();
  return XStringImpl<char>(ENGLISH_TEXTS[error]);
}

XStringImpl<char> getLastSocketErrorText(int error) {
  XStringImpl<char> text = getEnglishErrorMessage(error);
  if (text.length == 0) text = x_strerror(error);
  if (text.length == 0) {
    text = "error code: ";
    text.appendLong(error);
  }
  return text;
}
