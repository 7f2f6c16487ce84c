// The fixture of a reader back end's tests against its simulator: a card
// file of the demo card, the simulated reader opened on it (its firmware on
// a pseudo-terminal, a process of its own, so an answer that is coming is
// waited for generously), and the card's frames to compare with.
#ifndef KORVANE_TESTS_SIMULATED_READER_H
#define KORVANE_TESTS_SIMULATED_READER_H

#include "card_image.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

// Upper bounds, never met while an answer is coming.
inline const std::string READER_ANSWERS = ",timeout=10000,ready=10000";

template <class Reader, std::unique_ptr<Reader> (*Open)(const std::string &, std::string &)>
struct simulated_reader : ::testing::Test {
    using bytes = std::vector<unsigned char>;

    temp_dir dir;
    cardimg::image image = cardimg::demo();
    std::string path = dir.file("card.mcr");

    void SetUp() override { write_file(path, std::string(image.begin(), image.end())); }

    // The reader on the card with OPTIONS after the generous waits (the last
    // of an option counts).
    std::unique_ptr<Reader> open(const std::string &options, std::string &error)
    {
        return Open("card=" + path + READER_ANSWERS + options, error);
    }
    std::unique_ptr<Reader> open(const std::string &options = "")
    {
        std::string error;
        auto r = open(options, error);
        EXPECT_TRUE(r) << error;
        return r;
    }
    // Not opened with OPTIONS, and the sentence why says SAYS.
    void expect_refused(const std::string &options, const std::string &says)
    {
        SCOPED_TRACE(options);
        std::string error;
        EXPECT_FALSE(open(options, error));
        EXPECT_THAT(error, ::testing::HasSubstr(says));
    }
    bytes card_frame(int frame) const
    {
        return bytes(image.begin() + frame * 128, image.begin() + frame * 128 + 128);
    }
};

#endif
