#include "platform/window_handle.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace {

TEST(TickCount, NeverRunsBackwardsAndFollowsTheClock) {
    const auto wall_start = std::chrono::steady_clock::now();
    const std::uint32_t first = platform::tick_count();
    std::uint32_t previous = first;
    // Bounded: 30 ms of readings.
    while (std::chrono::steady_clock::now() - wall_start < std::chrono::milliseconds(30)) {
        const std::uint32_t now = platform::tick_count();
        // Differences in 32-bit unsigned arithmetic, as every user of the
        // tick count takes them; a step backwards would show as a huge one.
        EXPECT_LT(static_cast<std::uint32_t>(now - previous), 2000u);
        previous = now;
        std::this_thread::yield();
    }
    EXPECT_GE(static_cast<std::uint32_t>(previous - first), 29u);
}

}  // namespace
