// What the tools' tests on a card reader share: a folder for the card files,
// the folder the tools run in (work/), and a run there on the reader and on
// the simulated parallel port adapter to compare it with.
#ifndef KORVANE_TESTS_READER_WORKSPACE_H
#define KORVANE_TESTS_READER_WORKSPACE_H

#include "card_image.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <sys/stat.h>

inline std::string as_text(const cardimg::image &img) { return std::string(img.begin(), img.end()); }

struct reader_workspace {
    // `other_seed`: the random card image a restore writes.
    explicit reader_workspace(std::uint32_t other_seed) : other_image(cardimg::random_card(other_seed)) {}

    temp_dir dir;
    std::string work = dir.file("work");
    cardimg::image card_image = cardimg::demo();
    cardimg::image other_image;

    void make_work() const { ASSERT_EQ(mkdir(work.c_str(), 0755), 0); }
    std::string in_work(const std::string &name) const { return work + "/" + name; }
    std::string card_file(const std::string &name, const cardimg::image &img) const
    {
        std::string path = dir.file(name);
        EXPECT_TRUE(cardimg::write_file(path, img));
        return path;
    }
    // PROGRAM in work/ with KORVANE_PORT=`port` and no bus settings at all.
    tool_result on_port(const std::string &program, const std::string &port) const
    {
        tool_invocation inv;
        inv.argv = {program};
        inv.env = {"KORVANE_PORT=" + port};
        inv.dir = work;
        return run_tool(inv);
    }
    // On the simulated parallel port adapter, for the outputs to compare with.
    tool_result on_adapter(const std::string &program, const std::string &devices) const
    {
        return run_tool(on_sim(program, devices, work));
    }
};

// What a run on the adapter printed after its echo as a reader prints it:
// the backup's name without its time, the card looked at in the reader.
inline std::string adapter_output_as_on_a_reader(const tool_result &adapter)
{
    std::string out = without_backup_stamps(after_echo(adapter));
    const std::string look = "Looking at the card in controller port 1, tap A...";
    if (std::size_t at = out.find(look); at != std::string::npos)
        out.replace(at, look.size(), "Looking at the card in the card reader...");
    return out;
}

#endif
