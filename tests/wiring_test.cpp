// The simulated adapter on the pins of a real PC port: the three inverted
// control lines, an adapter with inverters on them (the default) and one
// wired straight through, seen by a device, by the library and by the tools.
#include "adapter.h"
#include "card.h"
#include "card_image.h"
#include "recording_port.h"
#include "run_tool.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <sys/stat.h>
#include <vector>

using ::testing::HasSubstr;

namespace {

constexpr int BASE = 0x378;
constexpr int DELAY = 1;

// A device that only shows the line levels it is given and pulls DATA or
// ACK low when told to.
struct probe : sim_device {
    bool att = true, cmd = true, clk = true;
    bool pull_data = false, pull_ack = false;
    void lines(bool a, bool c, bool k, uint64_t) override
    {
        att = a;
        cmd = c;
        clk = k;
    }
    bool data_low(uint64_t) const override { return pull_data; }
    bool ack_low(uint64_t) const override { return pull_ack; }
};

// The simulated adapter is built from the library's wiring table, so only a
// table written down apart from it can find a wrong bit in it: this one is
// the adapter's wiring diagram, register by register (the tests' bus decoder
// keeps its own copy of the outputs too).
TEST(adapter_wiring, every_line_of_every_port_is_the_register_bit_of_the_diagram)
{
    constexpr unsigned short DATA = BASE, STATUS = BASE + 1, CONTROL = BASE + 2;
    const struct {
        int con_port;
        unsigned short out;             // the register of ATT, CMD and CLK
        unsigned char att, cmd, clk;
        unsigned short data_in, ack_in; // the registers DATA and ACK are read from
        unsigned char data, ack;
    } diagram[] = {
        {1, DATA, 0x02, 0x01, 0x04, STATUS, STATUS, 0x40, 0x20},
        {2, DATA, 0x02, 0x01, 0x04, STATUS, CONTROL, 0x10, 0x02},
        {3, DATA, 0x08, 0x01, 0x04, STATUS, STATUS, 0x40, 0x20},
        {4, DATA, 0x10, 0x01, 0x04, STATUS, STATUS, 0x40, 0x20},
        {5, DATA, 0x20, 0x01, 0x04, STATUS, STATUS, 0x40, 0x20},
        {6, DATA, 0x40, 0x01, 0x04, STATUS, STATUS, 0x40, 0x20},
        {7, DATA, 0x80, 0x01, 0x04, STATUS, STATUS, 0x40, 0x20},
        {8, CONTROL, 0x04, 0x01, 0x08, STATUS, STATUS, 0x40, 0x10},
    };
    for (const auto &d : diagram) {
        SCOPED_TRACE("port " + std::to_string(d.con_port));
        sim_adapter adapter{BASE};
        probe &p = adapter.emplace<probe>(d.con_port);
        const unsigned char rest = d.out == DATA ? 0xFF : 0x0D; // the bus released
        for (int levels = 0; levels < 8; levels++) {
            const bool att = levels & 1, cmd = levels & 2, clk = levels & 4;
            unsigned char value = rest & static_cast<unsigned char>(~(d.att | d.cmd | d.clk));
            value |= static_cast<unsigned char>((att ? d.att : 0) | (cmd ? d.cmd : 0) | (clk ? d.clk : 0));
            adapter.out(d.out, value);
            EXPECT_EQ(p.att, att) << "value 0x" << std::hex << int{value};
            EXPECT_EQ(p.cmd, cmd) << "value 0x" << std::hex << int{value};
            EXPECT_EQ(p.clk, clk) << "value 0x" << std::hex << int{value};
        }
        adapter.out(DATA, 0xFF);
        adapter.out(CONTROL, 0x0D);
        for (bool data : {false, true}) {
            for (bool ack : {false, true}) {
                p.pull_data = data;
                p.pull_ack = ack;
                // Pulled low, a status input reads 0; port 2's ACK, through
                // the inverter on pin 14 and back through the port's own,
                // reads 0 as well.
                EXPECT_EQ((adapter.in(d.data_in) & d.data) == 0, data) << "DATA pulled " << data;
                EXPECT_EQ((adapter.in(d.ack_in) & d.ack) == 0, ack) << "ACK pulled " << ack;
                // And no other status bit moves.
                const int pulled = (data ? d.data : 0) | (ack && d.ack_in == STATUS ? d.ack : 0);
                EXPECT_EQ(adapter.in(STATUS), 0xFF & ~pulled);
            }
        }
    }
}

const char *name(sim_wiring w) { return w == sim_wiring::straight ? "straight" : "inverters"; }

TEST(adapter_wiring, port_8_outputs_reach_the_lines_inverted_only_when_wired_straight)
{
    struct {
        int att, cmd, clk; // register levels the library sets
    } levels[] = {{1, 1, 1}, {0, 1, 0}, {1, 0, 1}, {0, 0, 0}};
    for (sim_wiring wiring : {sim_wiring::inverters, sim_wiring::straight}) {
        for (const auto &l : levels) {
            SCOPED_TRACE(std::string(name(wiring)) + " ATT " + std::to_string(l.att) + " CMD " +
                         std::to_string(l.cmd) + " CLK " + std::to_string(l.clk));
            sim_adapter adapter{BASE, wiring};
            probe &p = adapter.emplace<probe>(8);
            installed_port installed{adapter};
            psx_att(BASE, 8, l.att);
            psx_cmd(BASE, 8, l.cmd);
            psx_clk(BASE, 8, l.clk);
            bool inverted = wiring == sim_wiring::straight;
            EXPECT_EQ(p.att, l.att != 0); // nInit is not inverted by the port
            EXPECT_EQ(p.cmd, (l.cmd != 0) != inverted);
            EXPECT_EQ(p.clk, (l.clk != 0) != inverted);
        }
    }
}

TEST(adapter_wiring, port_2_ack_reads_true_only_through_an_inverter)
{
    for (sim_wiring wiring : {sim_wiring::inverters, sim_wiring::straight}) {
        for (bool pulled : {false, true}) {
            SCOPED_TRACE(std::string(name(wiring)) + (pulled ? ", ACK pulled low" : ", ACK released"));
            sim_adapter adapter{BASE, wiring};
            probe &p = adapter.emplace<probe>(2);
            installed_port installed{adapter};
            p.pull_ack = pulled;
            int expected = pulled ? 0 : 1;
            if (wiring == sim_wiring::straight)
                expected = 1 - expected; // the register bit reads the inverse of pin 14
            EXPECT_EQ(psx_ack(BASE, 2), expected);
        }
    }
}

// A frame read and a frame write on every controller port, under both
// wirings: straight-wired, port 8 hears its commands inverted (0x7E for
// 0x81, on the wrong clock edge) and fails; the others work.
TEST(adapter_wiring, which_ports_a_straight_wired_adapter_serves)
{
    const cardimg::image image = cardimg::demo();
    unsigned char frame[128];
    for (int i = 0; i < 128; i++)
        frame[i] = static_cast<unsigned char>(i * 7 + 1);
    for (sim_wiring wiring : {sim_wiring::inverters, sim_wiring::straight}) {
        for (int con_port = 1; con_port <= KORV_MAX_CON_PORT; con_port++) {
            SCOPED_TRACE(std::string(name(wiring)) + ", port " + std::to_string(con_port));
            sim_adapter adapter{BASE, wiring};
            sim_card &card = adapter.emplace<sim_card>(con_port, 1, image);
            installed_port installed{adapter};
            bool works = !(wiring == sim_wiring::straight && con_port == 8);
            unsigned char *got = psx_memcard_read_frame(BASE, con_port, 1, DELAY, 65);
            EXPECT_EQ(got != nullptr, works);
            if (got) {
                EXPECT_TRUE(std::equal(got, got + 128, image.begin() + 65 * 128));
            }
            EXPECT_EQ(psx_memcard_write_frame(BASE, con_port, 1, DELAY, 70, frame) != -1, works);
            EXPECT_EQ(std::equal(frame, frame + 128, card.image().begin() + 70 * 128), works);
        }
    }
}

// Straight-wired, port 2's acknowledge waits cannot see the card: the
// released ACK line already reads 0, so every wait ends at its first poll.
TEST(adapter_wiring, straight_wired_port_2_waits_for_no_acknowledge)
{
    for (sim_wiring wiring : {sim_wiring::inverters, sim_wiring::straight}) {
        SCOPED_TRACE(name(wiring));
        sim_adapter adapter{BASE, wiring};
        adapter.emplace<sim_card>(2, 1, cardimg::formatted());
        installed_port installed{adapter};
        psx_sendinit(BASE, 2, DELAY);
        for (int b : {0x81, 0x52, 0x00, 0x00, 0x00, 0x07})
            psx_sendbyte(BASE, 2, DELAY, b, 0);
        psx_sendbyte(BASE, 2, DELAY, 0x00, 0); // the card now fetches the frame
        int polls = 0;
        while (polls < 10240 && psx_ack(BASE, 2))
            polls++;
        psx_sendclose(BASE, 2, DELAY);
        if (wiring == sim_wiring::straight)
            EXPECT_EQ(polls, 0);
        else
            EXPECT_GT(polls, 500);
    }
}

// The tools on a straight-wired adapter: a whole dump on ports 1 and 3..7,
// a clean failure on port 8.
struct straight_wired_dump : ::testing::TestWithParam<int> {};

TEST_P(straight_wired_dump, works_except_on_port_8)
{
    int con_port = GetParam();
    temp_dir dir;
    std::string card = dir.file("card.mcr");
    cardimg::image image = cardimg::demo();
    ASSERT_TRUE(cardimg::write_file(card, image));
    tool_result r = run_tool(on_sim("kvsave", "wiring=straight;card@" + std::to_string(con_port) + "A=" + card,
                                    dir.path(), {"-lpt", "1", "-con", std::to_string(con_port)}));
    if (con_port == 8) {
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        EXPECT_THAT(r.out, HasSubstr("Failed! Error reading block 0 from Memory Card."));
        EXPECT_FALSE(file_exists(dir.file("temp.mc")));
    } else {
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_TRUE(read_file(dir.file("temp.mc")) == std::string(image.begin(), image.end()));
    }
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(ports, straight_wired_dump, ::testing::Values(1, 3, 4, 5, 6, 7, 8));

} // namespace

// After a tool ends, on success or failure, the simulated port's registers
// hold the bus released: data 0xFF (every ATT, CMD and CLK of ports 1..7 at
// 1) and control 0x0D (port 8's ATT, CMD and CLK at 1, nAutoFeed left to
// port 2's ACK).
TEST(bus_left_released, after_every_tool_on_every_way_out)
{
    temp_dir dir;
    std::string card = dir.file("card.mcr"), log = dir.file("registers");
    ASSERT_TRUE(cardimg::write_file(card, cardimg::demo()));
    struct {
        const char *program;
        int con_port;
        std::string devices;
        int status;
    } cases[] = {
        {"kvsave", 1, "card@1A=" + card, 0},
        {"kvsave", 8, "card@8A=" + card, 0},
        {"kvsave", 8, "card@8A=" + card + ",fail-read=700", 1},
        {"kvtime", 2, "card@2A=" + card, 0},
        {"kvload", 3, "card@3A=" + card, 0}, // restores the temp.mc of the dumps
        {"kvlist", 5, "", 0},                // nothing plugged in
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.program) + " on port " + std::to_string(c.con_port));
        std::remove(log.c_str());
        tool_result r = run_tool(on_sim(c.program, "registers-log=" + log + (c.devices.empty() ? "" : ";" + c.devices),
                                        dir.path(), {"-lpt", "1", "-con", std::to_string(c.con_port)}));
        EXPECT_EQ(r.status, c.status) << r.out << r.err;
        EXPECT_EQ(read_file(log), "data 0xFF\ncontrol 0x0D\n");
    }
}
