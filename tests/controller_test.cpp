// Controllers: the bytes, pauses and transactions of the probe, the poll and
// the vibration strings read back from the register trace; identities
// accepted and rejected; then the simulated pad on the simulated adapter,
// alone and sharing its port and slot with a memory card; then kvpad.
#include "adapter.h"
#include "bus_trace.h"
#include "card.h"
#include "card_image.h"
#include "pad.h"
#include "recording_port.h"
#include "run_tool.h"
#include "sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// The library calls, the trace decoder and the simulated adapters are all given this one base, so
// register accesses and their decoding stay in step.
constexpr int BASE = 0x378;
constexpr int CON = 1;
constexpr int DELAY = 2; // two writes a pause, so pause counts show in the trace

using bytes = std::vector<int>;

// The transactions of controller port 1 in the trace.
std::vector<traced_transaction> decode(const recording_port &port, int delay)
{
    return decode_trace(port.log, CON, BASE, delay).transactions;
}

// Keeps one inner list per transaction and drops the pauses, so one comparison checks the number
// of transactions, their order and their bytes together.
std::vector<bytes> sent_of(const std::vector<traced_transaction> &ts)
{
    std::vector<bytes> out;
    for (const auto &t : ts)
        out.push_back(t.sent);
    return out;
}

// The recording back end with a device on port 1 that answers `replies`.
struct recorded : ::testing::Test {
    recording_port port;
    scripted_replies device;
    // Declared after the port it refers to: members are built in order and destroyed in reverse,
    // so the port outlives its installation.
    installed_port installed{port};

    // Starts a fresh recording: the old trace goes and the device is replaced whole, so counters
    // such as ack_polls and data_samples cover only what follows this call.
    void answer(const std::vector<unsigned char> &replies)
    {
        port.log.clear();
        device = scripted_replies{};
        device.bytes = replies;
        device.attach(port);
    }
    // The replies of a controller: nothing to the address, the identity,
    // 0x5A, then `data`.
    void controller(int identity, const std::vector<unsigned char> &data = {})
    {
        // The cast is needed because a braced list does not accept the narrowing of an int
        // variable to a byte.
        std::vector<unsigned char> r = {0xFF, static_cast<unsigned char>(identity), 0x5A};
        r.insert(r.end(), data.begin(), data.end());
        answer(r);
    }
};

// Makes n consecutive values, e.g. counting(3, 0x20) gives 0x20, 0x21, 0x22. Neighbouring bytes
// differ, so a shifted, lost or repeated data byte shows up in a comparison.
std::vector<unsigned char> counting(int n, int from)
{
    std::vector<unsigned char> d;
    for (int i = 0; i < n; i++)
        d.push_back(static_cast<unsigned char>(from + i));
    return d;
}

// The type is the high nibble of the identity and the length is twice the low nibble: 0x73 gives
// type 7 and 3 * 2 = 6 bytes. The length of a rejected row is not compared, because the loop
// continues before reaching it.
struct identity_case {
    int identity;
    int type;   // -1: rejected
    int length; // data bytes, as stored in byte 1 of the buffer
};

// The rejected rows separate the reasons. 0x4F has an acceptable type and fails on its length of
// 30, while 0x0E and 0x8E have the acceptable length 28 and fail on type alone. 0xEE and 0x91 sit
// next to those limits and must pass.
const identity_case identity_cases[] = {
    {0x41, 4, 2},   // digital pad
    {0x73, 7, 6},   // analog pad
    {0x53, 5, 6},   // analog stick
    {0x12, 1, 4},   // mouse
    {0xEE, 14, 28}, // the largest poll
    {0x91, 9, 2},   // type 9: above the gap at 8
    {0x00, -1, 0},  // length 0
    {0xFF, -1, 30}, // nothing there: length 30 is tested first
    {0x4F, -1, 30}, // low nibble 15
    {0x0E, -1, 28}, // type 0
    {0x8E, -1, 28}, // type 8
    {0xF1, -1, 2},  // type 15
    {0xF3, -1, 6},  // a pad in configuration mode
};

TEST_F(recorded, identities_accepted_and_rejected)
{
    for (const auto &c : identity_cases) {
        SCOPED_TRACE(testing::Message() << "identity 0x" << std::hex << c.identity);
        // The full 28 bytes are offered whatever the identity, so the number taken has to come
        // from the identity and not from the replies running out.
        std::vector<unsigned char> data = counting(28, 0x20);
        controller(c.identity, data);
        EXPECT_EQ(psx_controller_detect(BASE, CON, 1, DELAY), c.type);
        // The probe ends once the identity is in. It sends the same two bytes for accepted and
        // rejected identities and never clocks out the 0x5A.
        EXPECT_EQ(sent_of(decode(port, DELAY)), (std::vector<bytes>{{1, 0x42}}));

        // Clears the trace of the probe, so the single transaction expected below is the one made
        // by the read.
        controller(c.identity, data);
        unsigned char *buf = psx_controller_read(BASE, CON, 1, DELAY);
        auto ts = decode(port, DELAY);
        // Has to be an ASSERT, since ts[0] is indexed right after it.
        ASSERT_EQ(ts.size(), 1u);
        if (c.type < 0) {
            EXPECT_EQ(buf, nullptr);
            EXPECT_EQ(ts[0].sent, (bytes{1, 0x42})); // closed at once
            continue;
        }
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(buf[0], c.type);
        EXPECT_EQ(buf[1], c.length);
        EXPECT_EQ(std::vector<unsigned char>(buf + 2, buf + 2 + c.length), counting(c.length, 0x20));
        // The 0x00 here collects the 0x5A, and one more 0x00 is sent for each data byte. Identity
        // 0x41 gives 3 + 2 = 5 bytes in all.
        bytes expect = {1, 0x42, 0x00};
        expect.resize(3 + static_cast<std::size_t>(c.length), 0x00);
        EXPECT_EQ(ts[0].sent, expect);
        EXPECT_EQ(device.ack_polls, 0u); // no acknowledge is waited for
    }
}

// The address byte is followed by four pauses and each later byte by one, including the last. A
// poll of 0x73 sends 3 + 6 = 9 bytes and so has nine entries, while a rejected identity leaves
// only two.
TEST_F(recorded, poll_pauses_and_address)
{
    struct {
        int tap, identity;
        bytes pauses;
    } cases[] = {
        {1, 0x41, {4, 1, 1, 1, 1}},
        {4, 0x73, {4, 1, 1, 1, 1, 1, 1, 1, 1}},
        {3, 0x8E, {4, 1}}, // rejected: closed after the identity
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.identity);
        // Six bytes are enough for the longest accepted case here, 0x73.
        controller(c.identity, counting(6, 1));
        psx_controller_read(BASE, CON, c.tap, DELAY);
        auto ts = decode(port, DELAY);
        ASSERT_EQ(ts.size(), 1u);
        EXPECT_TRUE(ts[0].opened_right);
        EXPECT_EQ(ts[0].sent[0], c.tap);
        EXPECT_EQ(ts[0].pauses_after, c.pauses);
    }
    controller(0x41);
    psx_controller_detect(BASE, CON, 2, DELAY);
    auto ts = decode(port, DELAY);
    ASSERT_EQ(ts.size(), 1u);
    EXPECT_EQ(ts[0].sent, (bytes{2, 0x42}));
    EXPECT_EQ(ts[0].pauses_after, (bytes{4, 1}));
    EXPECT_EQ(device.ack_polls, 0u);
}

// The pointer from the good poll is read again after later polls, which relies on the library
// filling the same buffer each time. A rejected poll returns null and still writes its type and
// length to bytes 0 and 1, but leaves the 28 bytes after them alone.
TEST_F(recorded, rejected_poll_keeps_the_data_of_the_last_good_one)
{
    controller(0x73, {0xFE, 0xBF, 0x10, 0x20, 0x30, 0x40});
    unsigned char *buf = psx_controller_read(BASE, CON, 1, DELAY);
    ASSERT_NE(buf, nullptr);
    // A copy is needed because the later polls write to the buffer itself. Its 30 bytes are type,
    // length and the largest poll of 28.
    std::vector<unsigned char> good(buf, buf + 30);

    struct {
        // The type here is the plain high nibble as stored in the buffer, not the -1 that the
        // probe returns: 0xF1 stores 15 and 2.
        int identity, type, length;
    } rejected[] = {{0x0E, 0, 28}, {0xF1, 15, 2}, {0xFF, 15, 30}, {0x00, 0, 0}};
    for (const auto &r : rejected) {
        // These values, 0x80 to 0x9B, share none with the six data bytes of the good poll, so any
        // that leaked into the buffer would be noticed.
        controller(r.identity, counting(28, 0x80));
        EXPECT_EQ(psx_controller_read(BASE, CON, 1, DELAY), nullptr);
        EXPECT_EQ(buf[0], r.type);
        EXPECT_EQ(buf[1], r.length);
        EXPECT_EQ(std::vector<unsigned char>(buf + 2, buf + 30), std::vector<unsigned char>(good.begin() + 2, good.end()));
    }
}

TEST_F(recorded, largest_poll_fills_the_buffer)
{
    controller(0xEE, counting(28, 0xC0));
    unsigned char *buf = psx_controller_read(BASE, CON, 1, DELAY);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(std::vector<unsigned char>(buf, buf + 30),
              [] { auto v = counting(28, 0xC0); v.insert(v.begin(), {14, 28}); return v; }());
    // The data line is sampled once per bit, which makes 31 * 8 = 248 samples.
    EXPECT_EQ(device.data_samples, 31u * 8); // address, 0x42, 0x00 and 28 data bytes
}

// The three strings enter configuration mode, map the motors and leave configuration mode again,
// so their order matters: a pad ignores the mapping outside that mode. The tap is the address byte
// that opens each string.
const std::vector<bytes> vinit_strings(int tap)
{
    return {
        {tap, 0x43, 0x00, 0x01, 0x00, 0x01},
        {tap, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01},
        {tap, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01},
    };
}

// Checks the timing of strings sent through psx_sendstring. A six-byte string must show the pauses
// 1, 1, 1, 1, 1, 0. An empty list would pass unnoticed, so callers compare the sent bytes as well.
void expect_strings(const std::vector<traced_transaction> &ts)
{
    for (const auto &t : ts) {
        EXPECT_EQ(t.pauses_before, 3);
        EXPECT_TRUE(t.opened_right);
        bytes one_each(t.sent.size(), 1);
        one_each.back() = 0; // psx_sendstring: a pause between bytes only
        EXPECT_EQ(t.pauses_after, one_each);
    }
}

TEST_F(recorded, vinit_sends_three_strings)
{
    controller(0x41);
    // Tap 2 instead of 1 shows that the address in each string comes from the argument.
    psx_controller_vinit(BASE, CON, 2, DELAY);
    auto ts = decode(port, DELAY);
    EXPECT_EQ(sent_of(ts), vinit_strings(2));
    expect_strings(ts);
    EXPECT_EQ(device.ack_polls, 0u);
}

TEST_F(recorded, vshock_repeats_the_setup_then_polls_with_the_motor_values)
{
    // The last case matters because a string handed to psx_sendstring ends at -1. A motor value of
    // -1 that was not cut to 0xFF would end the string early. 0x1FE likewise becomes 0xFE.
    struct {
        int shock_1, shock_2;
        int sent_1, sent_2;
    } cases[] = {
        {0x00, 0xFF, 0x00, 0xFF},
        {0x80, 0x01, 0x80, 0x01},
        {-1, 0x1FE, 0xFF, 0xFE}, // out of range: the low 8 bits, the string stays whole
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.shock_1);
        controller(0x41);
        psx_controller_vshock(BASE, CON, 3, DELAY, c.shock_1, c.shock_2);
        auto ts = decode(port, DELAY);
        auto expect = vinit_strings(3);
        // The fourth string is a poll, command 0x42, with the motor values in the two bytes after
        // the 0x00.
        expect.push_back({3, 0x42, 0x00, c.sent_1, c.sent_2, 0x01});
        EXPECT_EQ(sent_of(ts), expect);
        expect_strings(ts);
    }
}

// The simulated pad on the simulated adapter.
struct pad_test : ::testing::Test {
    sim_adapter adapter{BASE};
    installed_port installed{adapter};
};

TEST_F(pad_test, poll_reads_buttons_and_sticks)
{
    struct {
        int identity;
        int type;
        int length;
    } cases[] = {{0x41, 4, 2}, {0x73, 7, 6}, {0x53, 5, 6}, {0xEE, 14, 28}};
    // Goes up by one per case, so the four pads take slots 1 to 4. The earlier pads stay attached
    // while later ones are polled.
    int tap = 1;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.identity);
        // Each pad in a slot of its own on port 3: only the addressed one answers.
        sim_pad &pad = adapter.emplace<sim_pad>(3, tap, static_cast<uint8_t>(c.identity));
        // The fill comes first because the buttons and sticks are then written over the start of
        // the same array. The bytes beyond them keep the pattern and make the long 0xEE poll
        // checkable.
        for (int i = 0; i < sim_pad::MAX_DATA; i++)
            pad.data[static_cast<std::size_t>(i)] = static_cast<uint8_t>(0x40 + i);
        // A pressed button is a cleared bit: 0xBFEF has bits 4 and 14 clear. The low byte goes out
        // first, so the buffer holds 0xEF and then 0xBF.
        pad.set_buttons(0xBFEF); // Up and Cross
        pad.set_sticks(0x00, 0xFF, 0x12, 0x34);
        EXPECT_EQ(psx_controller_detect(BASE, 3, tap, DELAY), c.type);
        unsigned char *buf = psx_controller_read(BASE, 3, tap, DELAY);
        ASSERT_NE(buf, nullptr);
        EXPECT_EQ(buf[0], c.type);
        EXPECT_EQ(buf[1], c.length);
        EXPECT_EQ(std::vector<unsigned char>(buf + 2, buf + 2 + c.length),
                  std::vector<unsigned char>(pad.data.begin(), pad.data.begin() + c.length));
        EXPECT_EQ(buf[2], 0xEF);
        EXPECT_EQ(buf[3], 0xBF);
        // The probe stops after the identity and does not count as a poll, although the pad
        // records it as a command.
        EXPECT_EQ(pad.polls, 1u);
        EXPECT_EQ(pad.commands.back().size(), 3u + static_cast<std::size_t>(c.length));
        tap++;
    }
}

TEST_F(pad_test, answers_only_its_slot_on_every_port)
{
    for (int con : {1, 2, 3, 7, 8}) {
        SCOPED_TRACE(con);
        // Each port gets an empty adapter, installed for the length of the loop body, so no pad
        // from the previous round can answer.
        sim_adapter a{BASE};
        installed_port use{a};
        sim_pad &pad = a.emplace<sim_pad>(con, 2, 0x41);
        EXPECT_EQ(psx_controller_detect(BASE, con, 2, DELAY), 4);
        for (int tap : {1, 3, 4})
            EXPECT_EQ(psx_controller_detect(BASE, con, tap, DELAY), -1) << "tap " << tap;
        // Another controller port sees nothing. Ports 1 and 2 share ATT, so a
        // pad on one of them hears the other's transactions, but answers on
        // its own DATA line.
        int other = con == 1 ? 2 : 1;
        EXPECT_EQ(psx_controller_detect(BASE, other, 2, DELAY), -1);
        // The pad records only transactions that carry its own address, so the probes of taps 1, 3
        // and 4 add nothing. On ports 1 and 2 it records its own probe and the one sent to the
        // other port with tap 2.
        EXPECT_EQ(pad.commands.size(), con <= 2 ? 2u : 1u);
    }
}

TEST_F(pad_test, pad_and_card_share_port_and_slot)
{
    cardimg::image image = cardimg::demo();
    sim_card &card = adapter.emplace<sim_card>(1, 1, image);
    sim_pad &pad = adapter.emplace<sim_pad>(1, 1, 0x73);
    pad.set_buttons(0xFFFE);

    unsigned char *frame = psx_memcard_read_frame(BASE, 1, 1, DELAY, 0);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(0, std::memcmp(frame, image.data(), 128));
    unsigned char *buf = psx_controller_read(BASE, 1, 1, DELAY);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], 7);
    EXPECT_EQ(buf[2], 0xFE);
    // A second card read after the poll shows that the pad traffic did not upset the card. Frame 5
    // starts at byte 5 * 128 = 640 of the image.
    frame = psx_memcard_read_frame(BASE, 1, 1, DELAY, 5);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(0, std::memcmp(frame, image.data() + 5 * 128, 128));
    EXPECT_EQ(card.reads_served, 2u);
    EXPECT_EQ(pad.commands.size(), 1u); // the card commands went past it
}

TEST_F(pad_test, vinit_maps_the_motors_and_vshock_drives_them)
{
    for (int identity : {0x41, 0x73}) {
        SCOPED_TRACE(identity);
        sim_adapter a{BASE};
        installed_port use{a};
        sim_pad &pad = a.emplace<sim_pad>(1, 1, static_cast<uint8_t>(identity));
        psx_controller_vinit(BASE, 1, 1, DELAY);
        EXPECT_FALSE(pad.in_config());
        // These are the six bytes that follow 0x4D, 0x00 in the second setup string.
        EXPECT_EQ(pad.motor_map, (std::array<uint8_t, 6>{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF}));
        EXPECT_TRUE(pad.motor_log.empty());

        psx_controller_vshock(BASE, 1, 1, DELAY, 0x00, 0xFF);
        psx_controller_vshock(BASE, 1, 1, DELAY, 0xFF, 0x40);
        // Each vshock repeats the whole setup but adds exactly one log entry, from its final poll.
        ASSERT_EQ(pad.motor_log.size(), 2u);
        EXPECT_EQ(pad.motor_log[0], std::make_pair(uint8_t{0x00}, uint8_t{0xFF}));
        EXPECT_EQ(pad.motor_log[1], std::make_pair(uint8_t{0xFF}, uint8_t{0x40}));
        // An ordinary poll sends 0x00 in the motor bytes: both stop.
        ASSERT_NE(psx_controller_read(BASE, 1, 1, DELAY), nullptr);
        EXPECT_EQ(pad.motor_log.back(), std::make_pair(uint8_t{0}, uint8_t{0}));
        // The pad reports its own type again, 4 for 0x41 and 7 for 0x73, so the setup did not
        // leave it in configuration mode.
        EXPECT_EQ(psx_controller_detect(BASE, 1, 1, DELAY), identity >> 4);
    }
}

TEST_F(pad_test, configuration_mode_answers_f3_and_falls_back)
{
    sim_pad &pad = adapter.emplace<sim_pad>(1, 1, 0x41);
    // Must stay below the delay of 6000 used further down, or the pad would still be in
    // configuration mode at the last poll.
    pad.config_timeout = 5000;
    // Only the first of the three setup strings is sent, so nothing takes the pad out of the mode
    // except its timeout. The -1 ends the list and is not sent.
    const int32_t enter[] = {1, 0x43, 0x00, 0x01, 0x00, 0x01, -1};
    psx_sendstring(BASE, 1, DELAY, enter);
    EXPECT_TRUE(pad.in_config());
    EXPECT_EQ(psx_controller_detect(BASE, 1, 1, DELAY), -1); // 0xF3: type 15
    unsigned char *buf = psx_controller_read(BASE, 1, 1, DELAY);
    EXPECT_EQ(buf, nullptr);
    psx_delay(BASE, 6000); // left alone past the timeout
    buf = psx_controller_read(BASE, 1, 1, DELAY);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[0], 4);
    EXPECT_FALSE(pad.in_config());
    // Without configuration mode there is no motor mapping.
    const int32_t motors[] = {1, 0x4D, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, -1};
    psx_sendstring(BASE, 1, DELAY, motors);
    // The same mapping string that works inside configuration mode leaves the map untouched here.
    EXPECT_EQ(pad.motor_map[0], sim_pad::UNMAPPED);
}

TEST(pad_devices, parsed_from_korvane_port)
{
    // Type 0 can stand for a refused list because the library never accepts an identity of type 0.
    // It differs from -1, where the list is valid and the simulator opens, but the probe rejects
    // the pad.
    struct {
        std::string devices;
        int type;        // from the probe at 1A; 0: the list is refused
        int first_byte;  // of the poll data
    } cases[] = {
        {"pad@1A=0x41", 4, 0xFF},
        {"pad@1A=41", 4, 0xFF}, // hex without 0x
        {"pad@1A=0x73,buttons=0xFFFE,lx=7", 7, 0xFE},
        {"pad@1A=0x41,walk=1", 4, 0xFF},
        {"pad@1A=0xF1", -1, 0},       // a pad that lies: the library rejects it
        {"pad@1A=zz", 0, 0},
        {"pad@1A=0x141", 0, 0},
        {"pad@1A=0x41,buttons=0x10000", 0, 0},
        {"pad@1A=0x41,lx=256", 0, 0},
        {"pad@1A=0x41,walk=0", 0, 0},
        {"pad@1A=0x41,rumble=1", 0, 0},
        {"pad@1A=0x41;pad@1A=0x73", 0, 0}, // two pads in one place
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.devices);
        std::string error;
        std::unique_ptr<korv_port> port = sim_open(c.devices, BASE, error);
        // A refused list must give both a null port and a message.
        if (c.type == 0) {
            EXPECT_EQ(port, nullptr);
            EXPECT_FALSE(error.empty());
            continue;
        }
        ASSERT_NE(port, nullptr) << error;
        // Declared after the port, so it is destroyed first, while the port it refers to still
        // exists.
        installed_port use{*port};
        EXPECT_EQ(psx_controller_detect(BASE, 1, 1, DELAY), c.type);
        unsigned char *buf = psx_controller_read(BASE, 1, 1, DELAY);
        if (c.type > 0) {
            ASSERT_NE(buf, nullptr);
            EXPECT_EQ(buf[2], c.first_byte);
        }
    }
}

TEST(pad_devices, card_and_pad_in_one_place)
{
    temp_dir dir;
    // The image has to be on disk before sim_open is given its path.
    ASSERT_TRUE(cardimg::write_file(dir.file("card.mcr"), cardimg::demo()));
    std::string error;
    auto port = sim_open("card@2B=" + dir.file("card.mcr") + ";pad@2B=0x41,buttons=0x7FFF", BASE, error);
    ASSERT_NE(port, nullptr) << error;
    installed_port use{*port};
    unsigned char *buf = psx_controller_read(BASE, 2, 2, DELAY);
    ASSERT_NE(buf, nullptr);
    // The high button byte comes second: 0x7FFF puts 0x7F in buf[3].
    EXPECT_EQ(buf[3], 0x7F);
    EXPECT_NE(psx_memcard_read_frame(BASE, 2, 2, DELAY, 1), nullptr);
}

// kvpad, the program, against the simulated pad.
struct kvpad_run : ::testing::Test {
    temp_dir dir;
    // Puts the port options in front of the test's own arguments. The default input is the key
    // that stops kvpad, so a test that sets no poll limit still ends, and the timeout bounds a run
    // that does not.
    tool_result run(const std::string &devices, std::vector<std::string> args, const std::string &input = "q")
    {
        args.insert(args.begin(), {"-lpt", "1", "-con", "1"});
        tool_invocation inv = on_sim("kvpad", devices, dir.path(), args);
        inv.input = input;
        inv.timeout_seconds = 60;
        return run_tool(inv);
    }
    // Counts matches by searching again one character past the last hit, so overlapping matches
    // count too.
    static int count(const std::string &text, const std::string &what)
    {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }
};

TEST_F(kvpad_run, names_the_pad_and_stops_at_a_key_or_the_end_of_input)
{
    for (const std::string input : {"q", ""}) {
        tool_result r = run("pad@1A=0x41,buttons=0xBFFE", {}, input);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_THAT(r.out, HasSubstr("Controller port 1, tap A: digital pad (type 4)"));
        EXPECT_THAT(r.out, HasSubstr("Buttons: Select Cross  [FE BF]"));
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(kvpad_run, shows_every_change_and_the_sticks)
{
    tool_result r = run("pad@1A=0x73,walk=2,lx=1,ly=2,rx=3,ry=4", {"-polls", "9"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("analog pad (type 7)"));
    // Nine polls, the pressed button moving every second one: five states.
    EXPECT_EQ(count(r.out, "Buttons:"), 5) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Buttons: R3  Left stick 1,2  Right stick 3,4  [FB FF 03 04 01 02]"));
}

TEST_F(kvpad_run, says_what_to_check_when_nothing_answers)
{
    for (const std::string devices : {"", "pad@1B=0x41", "pad@2A=0x41", "pad@1A=0xFF"}) {
        SCOPED_TRACE(devices);
        tool_result r = run(devices, {});
        EXPECT_EQ(r.status, 1);
        EXPECT_THAT(r.out, HasSubstr("No controller answers at controller port 1, tap A."));
        EXPECT_THAT(r.out, HasSubstr("wiring"));
        EXPECT_THAT(r.out, Not(HasSubstr("Buttons")));
    }
}

TEST_F(kvpad_run, pulses_the_motors)
{
    tool_result r = run("pad@1A=0x41", {"-shock", "0", "255"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr("Motors: small 0, large 255 for half a second"));
    r = run("pad@1A=0x41", {"-vib"});
    EXPECT_THAT(r.out, HasSubstr("Motors: small 255, large 255"));
    r = run("pad@1A=0x41", {"-shock", "0", "256"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
              "kvpad: '256' is no value of -shock (two motor values 0..255, small and large)");
    EXPECT_EQ(r.out, "");
}

} // namespace
