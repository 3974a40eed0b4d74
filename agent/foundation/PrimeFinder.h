// Capacities of the agent's hash containers: a fixed ascending table of
// primes, each chain in it roughly doubling, so that a table that grows
// to "the next prime of at least twice the size" finds one in the table.
// Also the sizing rules shared by XMap and XSet.
#pragma once

class PrimeFinder {
 public:
  static constexpr int PRIME_CAPACITIES_COUNT = 245;
  static constexpr int LARGEST_PRIME = 2147483647;
  static const int PRIME_CAPACITIES[PRIME_CAPACITIES_COUNT];

  // Index of value in the table, else ~p with p the index of the first
  // larger element.
  static int binary_search(int value);

  // The smallest table prime not below value; 3 for every value up to 3.
  static int capacityFor(int value);

  // The capacity a table of `capacity` slots grows to: the smallest table
  // prime of at least twice the size. Doubling is done in 64 bits: past
  // 1,073,741,823 the answer is LARGEST_PRIME, and LARGEST_PRIME itself
  // cannot grow (the answer is then not larger than the capacity).
  static int grownCapacity(int capacity);

  // The count above which a table grows: min(capacity - 1, 60 %), computed
  // without overflowing for the large capacities of the table.
  static int maxFillFor(int capacity);
};
