// Every test of this program starts without the program's record of
// hosts (recent_hosts.hpp): the lookup stand-in's names answer as each
// test sets them, and a record of an earlier test's would answer instead.

#include "urdl/recent_hosts.hpp"

#include <gtest/gtest.h>

namespace {

class forget_hosts : public ::testing::EmptyTestEventListener
{
    void OnTestStart(const ::testing::TestInfo&) override { urdl::detail::recent_hosts::instance().forget_all(); }
};

[[maybe_unused]] const bool registered =
    (::testing::UnitTest::GetInstance()->listeners().Append(new forget_hosts), true);

} // namespace
