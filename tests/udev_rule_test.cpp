// The udev rule installed for the USB card readers names the devices the
// back ends open, by the same USB ids, and only gives them to the user at
// the seat.
#include "ps3mca_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

// The rule lines, comments left out.
std::string rules()
{
    std::ifstream in(std::string(KORVANE_SOURCE_DIR) + "/udev/60-korvane.rules");
    std::string line, text;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            text += line + "\n";
    return text;
}

// udev compares ATTR{idVendor} and ATTR{idProduct} with sysfs's text: four
// lower-case hex digits.
std::string usb_id(int id)
{
    char text[8];
    snprintf(text, sizeof text, "%04x", static_cast<unsigned>(id));
    return text;
}

TEST(udev_rule, gives_the_ps3_adaptor_to_the_user_at_the_seat)
{
    const std::string text = rules();
    ASSERT_THAT(text, ::testing::Not(::testing::IsEmpty())) << "udev/60-korvane.rules cannot be read";
    EXPECT_THAT(text, ::testing::HasSubstr("SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"" +
                                           usb_id(ps3mca::VENDOR) + "\", ATTR{idProduct}==\"" +
                                           usb_id(ps3mca::PRODUCT) + "\", TAG+=\"uaccess\""));
    // No mode or group: nobody but the seat's user gets the device.
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("MODE")));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("GROUP")));
}

} // namespace
