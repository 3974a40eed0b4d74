#include "util/race.h"

#include <random>

namespace wox::util::detail {

bool coin_flip() noexcept {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return (engine() & 1u) != 0;
}

}  // namespace wox::util::detail
