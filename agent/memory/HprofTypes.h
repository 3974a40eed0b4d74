// The basic types of the heap dump's values (2 object, 4 boolean, 5 char,
// 6 float, 7 double, 8 byte, 9 short, 10 int, 11 long) and their widths:
// one table for the snapshot's own rewrite and for every reader of dumps.
#pragma once

// Bytes of a value of the type, with four-byte ids; 0 for no such type.
inline int hprofWidth(int type) {
  switch (type) {
    case 4:
    case 8:
      return 1;
    case 5:
    case 9:
      return 2;
    case 2:
    case 6:
    case 10:
      return 4;
    case 7:
    case 11:
      return 8;
    default:
      return 0;
  }
}
