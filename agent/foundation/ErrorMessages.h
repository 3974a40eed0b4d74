// Error numbers as text for the agent log: a fixed English table that does
// not follow the process's locale, with the C library's text as the
// fallback for numbers outside it.
#pragma once

#include "foundation/XString.h"

// The fixed English text of a Linux error number 1..39 (not 15 or 26);
// empty for every other number.
XStringImpl<char> getEnglishErrorMessage(int error);

// The English text, else the C library's, else "error code: <n>".
XStringImpl<char> getLastSocketErrorText(int error);
