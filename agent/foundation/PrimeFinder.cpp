// The prime table and sizing rules of the hash containers; see PrimeFinder.h.
#include "foundation/PrimeFinder.h"

// The union of 2147483647 and ten chains starting at 3, 5, 31, 43, 311, 379,
// 433, 599, 953 and 1039, where each element is the smallest prime of at
// least twice the one before.
const int PrimeFinder::PRIME_CAPACITIES[PrimeFinder::PRIME_CAPACITIES_COUNT] = {
    3, 5, 7, 11, 17, 23, 31, 37,
    43, 47, 67, 79, 89, 97, 137, 163,
    179, 197, 277, 311, 331, 359, 379, 397,
    433, 557, 599, 631, 673, 719, 761, 797,
    877, 953, 1039, 1117, 1201, 1277, 1361, 1439,
    1523, 1597, 1759, 1907, 2081, 2237, 2411, 2557,
    2729, 2879, 3049, 3203, 3527, 3821, 4177, 4481,
    4831, 5119, 5471, 5779, 6101, 6421, 7057, 7643,
    8363, 8963, 9677, 10243, 10949, 11579, 12203, 12853,
    14143, 15287, 16729, 17929, 19373, 20507, 21911, 23159,
    24407, 25717, 28289, 30577, 33461, 35863, 38747, 41017,
    43853, 46327, 48817, 51437, 56591, 61169, 66923, 71741,
    77509, 82037, 87719, 92657, 97649, 102877, 113189, 122347,
    133853, 143483, 155027, 164089, 175447, 185323, 195311, 205759,
    226379, 244703, 267713, 286973, 310081, 328213, 350899, 370661,
    390647, 411527, 452759, 489407, 535481, 573953, 620171, 656429,
    701819, 741337, 781301, 823117, 905551, 978821, 1070981, 1147921,
    1240361, 1312867, 1403641, 1482707, 1562611, 1646237, 1811107, 1957651,
    2141977, 2295859, 2480729, 2625761, 2807303, 2965421, 3125257, 3292489,
    3622219, 3915341, 4283963, 4591721, 4961459, 5251529, 5614657, 5930887,
    6250537, 6584983, 7244441, 7830701, 8567929, 9183457, 9922933, 10503061,
    11229331, 11861791, 12501169, 13169977, 14488931, 15661423, 17135863, 18366923,
    19845871, 21006137, 22458671, 23723597, 25002389, 26339969, 28977863, 31322867,
    34271747, 36733847, 39691759, 42012281, 44917381, 47447201, 50004791, 52679969,
    57955739, 62645741, 68543509, 73467739, 79383533, 84024581, 89834777, 94894427,
    100009607, 105359939, 115911563, 125291483, 137087021, 146935499, 158767069, 168049163,
    179669557, 189788857, 200019221, 210719881, 231823147, 250582987, 274174111, 293871013,
    317534141, 336098327, 359339171, 379577741, 400038451, 421439783, 463646329, 501165979,
    548348231, 587742049, 635068283, 672196673, 718678369, 759155483, 800076929, 842879579,
    927292699, 1002331963, 1096696463, 1175484103, 1270136683, 1344393353, 1437356741, 1518310967,
    1600153859, 1685759167, 1854585413, 2004663929, 2147483647
};

int PrimeFinder::binary_search(int value) {
  int low = 0;
  int high = PRIME_CAPACITIES_COUNT - 1;
  while (low <= high) {
    int middle = (low + high) >> 1;
    int element = PRIME_CAPACITIES[middle];
    if (element < value) {
      low = middle + 1;
    } else if (element > value) {
      high = middle - 1;
    } else {
      return middle;
    }
  }
  return ~low;
}

int PrimeFinder::capacityFor(int value) {
  int r = binary_search(value);
  // ~r for a negative r, r itself otherwise.
  return PRIME_CAPACITIES[r ^ (r >> 31)];
}

int PrimeFinder::grownCapacity(int capacity) {
  long doubled = 2L * capacity;
  if (doubled > LARGEST_PRIME) return capacity < LARGEST_PRIME ? LARGEST_PRIME : capacity;
  return capacityFor(static_cast<int>(doubled));
}

int PrimeFinder::maxFillFor(int capacity) {
  long sixtyPercent = static_cast<long>(capacity) * 6 / 10;
  long limit = capacity - 1L;
  return static_cast<int>(sixtyPercent < limit ? sixtyPercent : limit);
}
