// Durations in log lines, written the compact way: "850ns", "12.5µs",
// "3.25ms", "1.5s".
#pragma once

#include <chrono>
#include <string>

namespace wox::watch {

std::string debug_duration(std::chrono::nanoseconds duration);

}  // namespace wox::watch
