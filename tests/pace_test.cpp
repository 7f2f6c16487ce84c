// The pause floor of the real back ends, on a clock the test moves: a run of
// unchanged data writes (a pause) is held to 1 us a write before the next
// access; line changes cost no clock read at all.
#include "pace.h"

#include <gtest/gtest.h>

#include <cstdint>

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

TEST_F(pace_test, a_pause_lasts_at_least_a_microsecond_a_write_before_the_next_access)
{
    struct {
        const char *what;
        int writes;     // unchanged writes in the pause
        bool ends_with_read;
    } cases[] = {{"one write, then a read", 1, true},
                 {"three writes, then a line change", 3, false},
                 {"ten writes, then a read", 10, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        port_pace paced{fake_clock};
        fake_step = 50;
        paced.data_write(0xEF); // a line change
        int64_t start = fake_now;
        for (int i = 0; i < c.writes; i++)
            paced.data_write(0xEF);
        if (c.ends_with_read)
            paced.other_access();
        else
            paced.data_write(0xEB);
        EXPECT_GE(fake_now - start, c.writes * port_pace::NS_PER_WRITE);
        EXPECT_LT(fake_now - start, c.writes * port_pace::NS_PER_WRITE + 2 * fake_step);
    }
}

TEST_F(pace_test, line_changes_and_control_accesses_read_no_clock)
{
    unsigned char values[] = {0xFF, 0xFD, 0xF9, 0xFD, 0xFC, 0xF8};
    for (unsigned char v : values) {
        pace.data_write(v);
        pace.other_access();
    }
    EXPECT_EQ(clock_reads, 0);
}

TEST_F(pace_test, on_a_port_as_slow_as_the_floor_a_pause_costs_two_clock_reads)
{
    pace.data_write(0xFF);
    for (int i = 0; i < 3; i++)
        pace.data_write(0xFF);
    fake_now += 3 * port_pace::NS_PER_WRITE; // the writes themselves took that long
    pace.other_access();
    EXPECT_EQ(clock_reads, 2); // the pause's start, and one look at its end
}

TEST_F(pace_test, the_first_write_is_no_pause)
{
    pace.data_write(0x00); // whatever the register held before, this sets it
    pace.other_access();
    EXPECT_EQ(clock_reads, 0);
}

} // namespace
