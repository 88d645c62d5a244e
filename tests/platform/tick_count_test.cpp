#include "platform/window_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

TEST(TickCount, NeverRunsBackwardsAndFollowsTheClock) {
    const std::uint32_t first = platform::tick_count();
    const auto wall_start = std::chrono::steady_clock::now();
    std::uint32_t previous = first;
    // Bounded: 30 ms of readings.
    while (std::chrono::steady_clock::now() - wall_start < std::chrono::milliseconds(30)) {
        const std::uint32_t now = platform::tick_count();
        // Differences in 32-bit unsigned arithmetic, as every user of the
        // tick count takes them; a step backwards would show as a huge one.
        EXPECT_LT(static_cast<std::uint32_t>(now - previous), 60000u);
        previous = now;
        std::this_thread::yield();
    }
    // Read after at least 30 ms of the clock have passed since `first`.
    const std::uint32_t last = platform::tick_count();
    EXPECT_GE(static_cast<std::uint32_t>(last - first), 29u);
}

}  // namespace
