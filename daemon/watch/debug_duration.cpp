#include "watch/debug_duration.h"

#include <fmt/format.h>

namespace wox::watch {

std::string debug_duration(std::chrono::nanoseconds duration) {
    uint64_t ns = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
    struct Unit {
        uint64_t size;
        int digits;
        const char* name;
    };
    for (Unit u : {Unit{1'000'000'000, 9, "s"}, Unit{1'000'000, 6, "ms"}, Unit{1'000, 3, "µs"}}) {
        if (ns < u.size) continue;
        std::string fraction = fmt::format("{:0{}}", ns % u.size, u.digits);
        while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
        return fraction.empty() ? fmt::format("{}{}", ns / u.size, u.name)
                                : fmt::format("{}.{}{}", ns / u.size, fraction, u.name);
    }
    return fmt::format("{}ns", ns);
}

}  // namespace wox::watch
