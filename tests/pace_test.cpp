// The access floor of the real back ends, on a clock the test moves: every
// port access begins at least 1 us after the one before it, whatever kind
// it is, and on a port that slow already the floor only reads the clock.
#include "pace.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

int64_t fake_now = 0;
int64_t fake_step = 0; // ns the clock moves at every read (the time the busy-wait loop takes)
int clock_reads = 0;

int64_t fake_clock()
{
    clock_reads++;
    fake_now += fake_step;
    return fake_now;
}

struct pace_test : ::testing::Test {
    port_pace pace{fake_clock};
    void SetUp() override
    {
        fake_now = 1000000;
        fake_step = 0;
        clock_reads = 0;
    }
};

TEST_F(pace_test, on_a_fast_port_every_access_begins_a_microsecond_after_the_last)
{
    for (int64_t access_ns : {0, 50, 300, 999}) { // what the port's own access takes
        SCOPED_TRACE(access_ns);
        port_pace p{fake_clock};
        fake_step = 20;
        std::vector<int64_t> starts;
        for (int i = 0; i < 12; i++) { // a clock edge, a pause, a read: all alike to the floor
            p.access();
            starts.push_back(fake_now);
            fake_now += access_ns;
        }
        for (std::size_t i = 1; i < starts.size(); i++) {
            EXPECT_GE(starts[i] - starts[i - 1], port_pace::NS_PER_ACCESS);
            EXPECT_LT(starts[i] - starts[i - 1], port_pace::NS_PER_ACCESS + 2 * fake_step);
        }
    }
}

TEST_F(pace_test, on_a_port_as_slow_as_the_floor_an_access_costs_one_clock_read)
{
    for (int i = 0; i < 10; i++) {
        pace.access();
        fake_now += port_pace::NS_PER_ACCESS; // the access itself took that long
    }
    EXPECT_EQ(clock_reads, 10);
}

TEST_F(pace_test, the_first_access_waits_for_nothing)
{
    pace.access();
    EXPECT_EQ(clock_reads, 1);
}

} // namespace
