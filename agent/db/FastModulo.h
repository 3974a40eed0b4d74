// x mod d by a multiplication with a precomputed reciprocal, exact for every
// x and d below 2^32 (d > 0). The string pool's probe walk takes its start
// slot and step this way: a hardware division would sit on every lookup's
// path before its first memory read.
#pragma once

struct FastModulo {
  unsigned divisor = 0;
  unsigned long magic = 0;

  void setDivisor(unsigned d) {
    divisor = d;
    magic = ~0UL / d + 1;
  }

  unsigned of(unsigned x) const {
    unsigned long low = magic * x;
    return static_cast<unsigned>((static_cast<unsigned __int128>(low) * divisor) >> 64);
  }
};
