// Numbers as the options, KORVANE_PORT settings and ids take them.
#include "whole_number.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Feeds whole_number a table of texts, each with a number form and inclusive bounds, and checks
// both the verdict and the output value. The rows cover the edges of the ranges, hex with and
// without permission, stray signs and spaces, and numbers too long for the type.
TEST(whole_number, takes_whole_numbers_within_the_range_and_nothing_else)
{
    const struct {
        std::string text;
        number_form form;
        long long low, high;
        bool accepted;
        long long value;
    } cases[] = {
        {"0", number_form::decimal, 0, 255, true, 0},
        {"255", number_form::decimal, 0, 255, true, 255},
        {"256", number_form::decimal, 0, 255, false, 0},
        {"0", number_form::decimal, 1, 10, false, 0},
        {"010", number_form::decimal_or_hex, 0, 255, true, 10}, // not octal
        {"0x1F", number_form::decimal_or_hex, 0, 255, true, 31},
        {"0XfF", number_form::decimal_or_hex, 0, 255, true, 255},
        {"0x100", number_form::decimal_or_hex, 0, 255, false, 0},
        {"0x1F", number_form::decimal, 0, 255, false, 0},
        {"0x", number_form::decimal_or_hex, 0, 255, false, 0},
        {"", number_form::decimal, 0, 255, false, 0},
        {"-1", number_form::decimal, 0, 255, false, 0},
        {"+1", number_form::decimal, 0, 255, false, 0},
        {" 1", number_form::decimal, 0, 255, false, 0},
        {"1 ", number_form::decimal, 0, 255, false, 0},
        {"12x", number_form::decimal, 0, 255, false, 0},
        {"5", number_form::decimal, 0, 0, false, 0}, // a digit above a small bound
        {"4294967294", number_form::decimal, 0, 0xFFFFFFFE, true, 0xFFFFFFFE},
        {"4294967295", number_form::decimal, 0, 0xFFFFFFFE, false, 0},
        {"99999999999999999999999", number_form::decimal, 0, 0x7FFFFFFF, false, 0}, // no overflow
    };
    // Each row starts from -7, which no accepted row expects, so a refusal that still wrote to the
    // value is noticed. The quotes in the trace make empty texts and outer spaces visible.
    for (const auto &c : cases) {
        SCOPED_TRACE("'" + c.text + "'");
        long long value = -7;
        EXPECT_EQ(whole_number(c.text, c.low, c.high, value, c.form), c.accepted);
        EXPECT_EQ(value, c.accepted ? c.value : -7) << "a refused text leaves the value as it was";
    }
}

} // namespace
