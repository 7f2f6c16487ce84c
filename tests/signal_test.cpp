// Bus signalling against the recording back end: exact register traces of
// the line operations, pauses, byte exchange and transactions.
#include "korvane.h"
#include "bus_trace.h"
#include "recording_port.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

// Found by argument-dependent lookup when a trace differs; file-local.
static std::ostream &operator<<(std::ostream &os, const port_access &a)
{
    return os << (a.write ? "out " : "in ") << std::hex << a.address << " " << static_cast<int>(a.value)
              << std::dec;
}

namespace {

constexpr unsigned short LPT = 0x378;

port_access W(unsigned short address, unsigned char value) { return {true, address, value}; }
port_access R(unsigned short address, unsigned char value = 0xFF) { return {false, address, value}; }
// The address of the register at `offset` from a port's base.
unsigned short reg(unsigned short base, int offset) { return static_cast<unsigned short>(base + offset); }

// Brings both shadows to the state a process starts in (data 0xFF, control
// 0x00) with line operations on a scratch port whose log is dropped.
void bring_bus_to_idle()
{
    recording_port scratch;
    korv_port_install(&scratch);
    psx_sendclose(LPT, 1, 1); // every data register output released: 0xFF
    psx_att(LPT, 8, 0);       // the three port 8 outputs low: control 0x00
    psx_cmd(LPT, 8, 0);
    psx_clk(LPT, 8, 0);
    korv_port_install(nullptr);
}

// The shadows are process-wide and outlive every test: each test starts
// from the idle state that a process starts in.
class bus_signal : public ::testing::Test {
protected:
    bus_signal()
    {
        bring_bus_to_idle();
        korv_port_install(&port);
    }
    ~bus_signal() override { korv_port_install(nullptr); }

    std::vector<port_access> take_log()
    {
        std::vector<port_access> log = port.log;
        port.log.clear();
        return log;
    }

    recording_port port;
};

// ---- one open and one byte, access by access ------------------------------

TEST_F(bus_signal, open_on_port_4_and_exchange_0x01_at_delay_1)
{
    psx_sendinit(LPT, 4, 1);
    psx_sendbyte(LPT, 4, 1, 0x01, 0);

    std::vector<port_access> expected = {W(LPT, 0xFF), W(LPT, 0xFF), W(LPT, 0xFF)}; // ATT, CLK, CMD := 1
    for (int i = 0; i < 5; i++)
        expected.push_back(W(LPT, 0xFF)); // 5 pauses
    expected.push_back(W(LPT, 0xEF));     // ATT := 0
    for (int i = 0; i < 4; i++)
        expected.push_back(W(LPT, 0xEF)); // 4 pauses
    // bit 0: pause, CMD := 1, CLK := 0, pause, sample, CLK := 1
    for (auto a : {W(LPT, 0xEF), W(LPT, 0xEF), W(LPT, 0xEB), W(LPT, 0xEB), R(LPT + 1), W(LPT, 0xEF)})
        expected.push_back(a);
    // bit 1 from the shadow 0xEF, bits 2..7 from 0xEE: CMD := 0
    for (auto a : {W(LPT, 0xEF), W(LPT, 0xEE), W(LPT, 0xEA), W(LPT, 0xEA), R(LPT + 1), W(LPT, 0xEE)})
        expected.push_back(a);
    for (int bit = 2; bit < 8; bit++)
        for (auto a : {W(LPT, 0xEE), W(LPT, 0xEE), W(LPT, 0xEA), W(LPT, 0xEA), R(LPT + 1), W(LPT, 0xEE)})
            expected.push_back(a);
    EXPECT_EQ(take_log(), expected);
}

TEST_F(bus_signal, close_releases_att_cmd_clk_between_pauses)
{
    psx_sendinit(LPT, 3, 2);
    take_log();
    psx_sendclose(LPT, 3, 2);
    // From 0xF7 (port 3 selected; CMD and CLK high after the open).
    std::vector<port_access> expected = {W(LPT, 0xF7), W(LPT, 0xF7), W(LPT, 0xF7), W(LPT, 0xF7), // 2 pauses
                                         W(LPT, 0xFF), W(LPT, 0xFF), W(LPT, 0xFF),               // ATT, CMD, CLK
                                         W(LPT, 0xFF), W(LPT, 0xFF)};                            // 1 pause
    EXPECT_EQ(take_log(), expected);
}

// ---- the wiring of ports 1..8 ---------------------------------------------

struct wiring {
    int con_port;
    int data_offset; // register of DATA, from lpt_base
    unsigned char data_mask;
    int ack_offset; // register of ACK
    unsigned char ack_mask;
};

std::ostream &operator<<(std::ostream &os, const wiring &w) { return os << "port " << w.con_port; }

const wiring wirings[] = {
    {1, 1, 0x40, 1, 0x20}, {2, 1, 0x10, 2, 0x02}, {3, 1, 0x40, 1, 0x20}, {4, 1, 0x40, 1, 0x20},
    {5, 1, 0x40, 1, 0x20}, {6, 1, 0x40, 1, 0x20}, {7, 1, 0x40, 1, 0x20}, {8, 1, 0x40, 1, 0x10},
};

class bus_wiring : public bus_signal, public ::testing::WithParamInterface<wiring> {
protected:
    // Every read of `offset` answers with `value`, every other read with its inverse.
    void answer(int offset, unsigned char value, unsigned short base = LPT)
    {
        port.answer = [=](unsigned short address) -> unsigned char {
            return address == base + offset ? value : static_cast<unsigned char>(~value);
        };
    }
};

TEST_P(bus_wiring, data_is_one_read_of_its_bit)
{
    const wiring &w = GetParam();
    const unsigned short base = 0x3BC;
    port.base = base;
    answer(w.data_offset, w.data_mask, base); // only DATA set
    EXPECT_EQ(psx_dat(base, w.con_port), 1);
    answer(w.data_offset, static_cast<unsigned char>(~w.data_mask), base); // only DATA clear
    EXPECT_EQ(psx_dat(base, w.con_port), 0);
    EXPECT_EQ(take_log(), (std::vector<port_access>{R(reg(base, w.data_offset), w.data_mask),
                                                    R(reg(base, w.data_offset), static_cast<unsigned char>(~w.data_mask))}));
}

TEST_P(bus_wiring, ack_is_one_read_of_its_bit)
{
    const wiring &w = GetParam();
    const unsigned short base = 0x278;
    port.base = base;
    answer(w.ack_offset, w.ack_mask, base);
    EXPECT_EQ(psx_ack(base, w.con_port), 1);
    answer(w.ack_offset, static_cast<unsigned char>(~w.ack_mask), base);
    EXPECT_EQ(psx_ack(base, w.con_port), 0);
    EXPECT_EQ(take_log(), (std::vector<port_access>{R(reg(base, w.ack_offset), w.ack_mask),
                                                    R(reg(base, w.ack_offset), static_cast<unsigned char>(~w.ack_mask))}));
}

TEST_P(bus_wiring, byte_0xA5_goes_out_least_significant_bit_first)
{
    const wiring &w = GetParam();
    psx_sendinit(LPT, w.con_port, 1);
    psx_sendbyte(LPT, w.con_port, 1, 0xA5, 0);
    bus_trace t = decode_trace(take_log(), w.con_port, LPT, 1);
    EXPECT_EQ(t.cmd_at_falling_clk, (std::vector<int>{1, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_FALSE(t.cmd_changed_while_clk_low) << "CMD changes only while CLK is high";
    EXPECT_EQ(t.data_samples, 8);
    EXPECT_EQ(t.samples_while_clk_high, 0) << "DATA is sampled in the low phase";
}

TEST_P(bus_wiring, data_samples_make_the_received_byte)
{
    const wiring &w = GetParam();
    struct script {
        const char *name;
        unsigned first, rest; // DATA level at the first sample and at the others
        int expected;
    } scripts[] = {{"all high", 1, 1, 0xFF}, {"first only", 1, 0, 0x01}, {"all low", 0, 0, 0x00}};
    for (const auto &s : scripts) {
        int sample = 0;
        // DATA as scripted, every other input bit the opposite, so that only
        // the port's own bit can make the byte.
        port.answer = [&](unsigned short address) -> unsigned char {
            if (address != LPT + w.data_offset)
                return 0xFF;
            unsigned level = sample++ == 0 ? s.first : s.rest;
            return level ? w.data_mask : static_cast<unsigned char>(~w.data_mask);
        };
        EXPECT_EQ(psx_sendbyte(LPT, w.con_port, 1, 0x00, 0), s.expected) << s.name;
        EXPECT_EQ(sample, 8) << s.name;
    }
}

TEST_P(bus_wiring, ack_wait_reads_until_ack_is_low)
{
    const wiring &w = GetParam();
    const unsigned short ack_address = reg(LPT, w.ack_offset);
    struct ack_case {
        const char *name;
        int wait;
        unsigned char ack_register; // value every read of the ACK register gives
        size_t expected_polls;
    } cases[] = {
        {"no wait", 0, 0x00, 0},
        {"low at once", 1, static_cast<unsigned char>(~w.ack_mask), 1},
        {"stuck high", 1, w.ack_mask, 10240},
        {"stuck high, wait 7", 7, w.ack_mask, 10240},
    };
    for (const auto &c : cases) {
        int data_reads = 0;
        // DATA low at every sample except the second: the byte is 0x02 whatever ACK does.
        port.answer = [&](unsigned short address) -> unsigned char {
            unsigned char v = 0xFF;
            if (address == ack_address)
                v = c.ack_register;
            if (address == LPT + w.data_offset && data_reads < 8) {
                bool high = data_reads++ == 1;
                v = static_cast<unsigned char>(high ? (v | w.data_mask) : (v & ~w.data_mask));
            }
            return v;
        };
        EXPECT_EQ(psx_sendbyte(LPT, w.con_port, 1, 0x55, c.wait), 0x02) << c.name;
        std::vector<port_access> log = take_log();
        // The polls are the reads after the eighth DATA sample, all of the ACK register.
        size_t reads = 0, polls = 0;
        bool elsewhere = false;
        for (const auto &a : log) {
            if (a.write)
                continue;
            if (++reads > 8) {
                polls++;
                elsewhere = elsewhere || a.address != ack_address;
            }
        }
        EXPECT_EQ(polls, c.expected_polls) << c.name;
        EXPECT_FALSE(elsewhere) << c.name;
        EXPECT_FALSE(log.back().write && polls > 0) << c.name << ": the wait is the last thing the exchange does";
    }
}

INSTANTIATE_TEST_SUITE_P(ports, bus_wiring, ::testing::ValuesIn(wirings),
                         [](const ::testing::TestParamInfo<wiring> &i) {
                             return "port_" + std::to_string(i.param.con_port);
                         });

struct select_case {
    int con_port;
    unsigned char selected; // data register written by ATT := 0 from idle
};

TEST_F(bus_signal, selecting_and_releasing_each_port_from_idle)
{
    const select_case cases[] = {{1, 0xFD}, {2, 0xFD}, {3, 0xF7}, {4, 0xEF}, {5, 0xDF}, {6, 0xBF}, {7, 0x7F}};
    for (const auto &c : cases) {
        psx_att(LPT, c.con_port, 0);
        psx_att(LPT, c.con_port, 1);
        EXPECT_EQ(take_log(), (std::vector<port_access>{W(LPT, c.selected), W(LPT, 0xFF)})) << "port " << c.con_port;
    }
}

TEST_F(bus_signal, selecting_one_of_ports_3_to_7_releases_the_others)
{
    psx_att(LPT, 5, 0);
    psx_att(LPT, 3, 0);
    std::vector<port_access> log = take_log();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], W(LPT, 0xDF));
    EXPECT_EQ(log[1], W(LPT, 0xF7)); // 0x20 set again, 0x08 clear
}

TEST_F(bus_signal, att_of_ports_1_2_and_8_stays_through_other_ports)
{
    psx_att(LPT, 1, 0); // D1 low
    psx_att(LPT, 8, 1); // control 0x04
    psx_att(LPT, 3, 0); // D3 low, D1 stays low
    psx_att(LPT, 3, 1);
    psx_att(LPT, 8, 0);
    EXPECT_EQ(take_log(), (std::vector<port_access>{W(LPT, 0xFD), W(LPT + 2, 0x04), W(LPT, 0xF5), W(LPT, 0xFD),
                                                    W(LPT + 2, 0x00)}));
}

TEST_F(bus_signal, port_8_lines_are_on_the_control_register)
{
    psx_att(LPT, 8, 1);
    EXPECT_EQ(take_log(), (std::vector<port_access>{W(LPT + 2, 0x04)})) << "ATT released from the initial shadow";

    psx_sendinit(LPT, 8, 1);
    const unsigned char clk = KORV_PORT8_CLK_BIT, cmd = KORV_PORT8_CMD_BIT;
    std::vector<port_access> expected = {W(LPT + 2, 0x04), W(LPT + 2, 0x04 | clk), W(LPT + 2, 0x04 | clk | cmd)};
    for (int i = 0; i < 5; i++)
        expected.push_back(W(LPT, 0xFF)); // pauses still go to the data register
    expected.push_back(W(LPT + 2, clk | cmd)); // ATT := 0
    for (int i = 0; i < 4; i++)
        expected.push_back(W(LPT, 0xFF));
    EXPECT_EQ(take_log(), expected);

    psx_sendclose(LPT, 8, 1);
    EXPECT_EQ(take_log(), (std::vector<port_access>{W(LPT, 0xFF), W(LPT, 0xFF), W(LPT + 2, 0x04 | clk | cmd),
                                                    W(LPT + 2, 0x04 | clk | cmd), W(LPT + 2, 0x04 | clk | cmd),
                                                    W(LPT, 0xFF)}));
}

TEST_F(bus_signal, port_8_leaves_the_data_register_alone)
{
    psx_att(LPT, 4, 0); // data 0xEF
    take_log();
    psx_cmd(LPT, 8, 0);
    psx_clk(LPT, 8, 1);
    psx_delay(LPT, 1);
    std::vector<port_access> log = take_log();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].address, LPT + 2);
    EXPECT_EQ(log[1].address, LPT + 2);
    EXPECT_EQ(log[2], W(LPT, 0xEF));
}

// ---- pauses ------------------------------------------------------------------

TEST_F(bus_signal, pause_writes_the_data_shadow_count_times)
{
    struct {
        int count;
        size_t writes;
    } cases[] = {{0, 0}, {-1, 0}, {1, 1}, {3, 3}, {10, 10}};
    psx_att(LPT, 6, 0); // shadow 0xBF
    take_log();
    for (const auto &c : cases) {
        psx_delay(0x278, c.count);
        std::vector<port_access> log = take_log();
        EXPECT_EQ(log, std::vector<port_access>(c.writes, W(0x278, 0xBF))) << "count " << c.count;
    }
}

// ---- lists -------------------------------------------------------------------

class bus_list : public bus_signal {
protected:
    // `list` as the device on `con_port` sees it: one transaction opened
    // right, the bytes in order with one pause between two of them and
    // none after the last (the close's own two pauses follow it).
    void expect_one_transaction(const std::vector<int32_t> &list, const std::vector<int> &bytes, int con_port,
                                int delay)
    {
        psx_sendstring(LPT, con_port, delay, list.data());
        bus_trace t = decode_trace(take_log(), con_port, LPT, delay);
        ASSERT_EQ(t.transactions.size(), 1u);
        EXPECT_EQ(t.selects, 1);
        EXPECT_EQ(t.releases, 1);
        const traced_transaction &tr = t.transactions[0];
        EXPECT_TRUE(tr.opened_right);
        EXPECT_EQ(tr.sent, bytes);
        std::vector<int> pauses(bytes.size(), 1);
        pauses.back() = 0;
        EXPECT_EQ(tr.pauses_after, pauses);
        EXPECT_FALSE(t.cmd_changed_while_clk_low);
    }
};

TEST_F(bus_list, two_bytes_with_one_pause_between_and_none_after)
{
    expect_one_transaction({0x01, 0x42, -1}, {0x01, 0x42}, 1, 2);
}

TEST_F(bus_list, one_byte)
{
    expect_one_transaction({0x42, -1}, {0x42}, 8, 1);
}

TEST_F(bus_list, element_255_is_a_byte_and_only_the_low_8_bits_go_out)
{
    expect_one_transaction({255, 0x143, 0x80, -1}, {0xFF, 0x43, 0x80}, 4, 1);
}

TEST_F(bus_list, received_bytes_are_dropped_and_ack_never_read)
{
    int32_t list[] = {0x81, 0x52, 0x00, -1};
    psx_sendstring(LPT, 1, 1, list);
    EXPECT_EQ(port.reads(), 24u) << "eight DATA samples a byte, no ACK poll";
}

} // namespace
