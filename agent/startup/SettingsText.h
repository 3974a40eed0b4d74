// Small settings files with built-in defaults ("sampling.txt",
// "tracing.txt", "triggers.txt", ...): finding and reading one, and cutting
// a settings text into its meaningful lines. What a text means is its
// reader's business; the default texts live with their readers.
#pragma once

#include "foundation/XString.h"
#include "foundation/XVector.h"

// The whole file at `path`, or at `fileName` in the per-user settings
// directory when path is empty; `defaultText` when it cannot be read. A
// file that the option `pathOption` named (path not empty) and that cannot
// be read is told of in the log and on standard error: a mistyped name
// would otherwise pass unnoticed.
XStringImpl<char> readConfigFromFile(const XStringImpl<char>& path, const char* fileName, const char* defaultText,
                                     const char* pathOption = "");

// Replaces `lines` with the text's lines, trimmed of bytes 1 to 32, without
// empty lines and "#" comment lines. A null `lines` does nothing.
void splitConfigFile(XVectorSafe<XStringImpl<char> >* lines, const XStringImpl<char>& text);
