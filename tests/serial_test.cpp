// The card reader on a serial port, against the simulated reader: its
// firmware in a child process on a real pseudo-terminal, driving a
// simulated card. The reader is a process of its own, so on a loaded
// machine its answers may come late: a case whose answer is coming waits
// for it generously, and only a case that waits for silence (a mute board,
// one still starting, a frame cut short) keeps a short wait, then expects
// what silence says.
#include "card_image.h"
#include "run_tool.h"
#include "serial.h"
#include "serial_sim.h"
#include "simulated_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <csignal>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

using ::testing::HasSubstr;

namespace {

using bytes = std::vector<unsigned char>;

// For a frame cut short: its wait runs out, and the next answer still comes.
const std::string cut_short = ",timeout=1000";
// For a board that says nothing at the open.
const std::string silent = ",ready=1000";
// A wrong identifier is asked again until the wait for the board runs out,
// however soon it came: the reader's own wait for a board, 3 s.
const std::string wrong_identifier = ",ready=3000";

using reader_card = simulated_reader<serial_reader, serial_sim_open>;

TEST_F(reader_card, reads_every_frame_and_stores_what_it_writes)
{
    auto r = open();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->firmware_version(), 0x07);
    EXPECT_THAT(r->describe(), HasSubstr("(firmware 0.7, 115200 bps)"));
    bytes got(card::CARD_BYTES);
    for (int f = 0; f < card::CARD_FRAMES; f++) {
        frame_end end = r->read_frame(f, got.data() + f * 128);
        ASSERT_TRUE(end.good) << "frame " << f << ": " << r->fault();
        ASSERT_EQ(end.status, CARD_END_GOOD);
    }
    EXPECT_EQ(got, bytes(image.begin(), image.end()));

    cardimg::image other = cardimg::random(3);
    for (int f : {0, 450, 1023}) {
        ASSERT_TRUE(r->write_frame(f, other.data() + f * 128)) << r->fault();
        unsigned char back[128];
        ASSERT_TRUE(r->read_frame(f, back));
        EXPECT_EQ(bytes(back, back + 128), bytes(other.begin() + f * 128, other.begin() + f * 128 + 128));
    }
    r.reset(); // the firmware has ended when the reader is closed: the card file is final
    std::string after = read_file(path);
    for (std::size_t f : {0u, 450u, 1023u})
        EXPECT_EQ(after.substr(f * 128, 128), std::string(other.data() + f * 128, other.data() + f * 128 + 128));
    EXPECT_EQ(after.substr(128, 128), std::string(image.begin() + 128, image.begin() + 256));
}

TEST_F(reader_card, older_firmware_speaks_at_38400)
{
    auto r = open(",baud=38400,version=0x04");
    ASSERT_TRUE(r);
    EXPECT_THAT(r->describe(), HasSubstr("(firmware 0.4, 38400 bps)"));
    unsigned char data[128];
    EXPECT_TRUE(r->read_frame(64, data)) << r->fault();
}

TEST_F(reader_card, with_no_speed_given_older_firmware_is_found_at_38400_and_warned_about)
{
    auto r = open(",version=0x05");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->settings().baud, 38400);
    EXPECT_THAT(r->describe(), HasSubstr("(firmware 0.5, 38400 bps, found after 115200 bps went unanswered); firmware "
                                         "before 0.6 is known to fail writes at the edge of its 30 ms wait"));
    unsigned char data[128];
    EXPECT_TRUE(r->read_frame(64, data)) << r->fault();
    EXPECT_EQ(bytes(data, data + 128), card_frame(64));

    auto current = open();
    ASSERT_TRUE(current);
    EXPECT_THAT(current->describe(), HasSubstr("(firmware 0.7, 115200 bps)"));

    std::string error; // a speed given is the only one tried
    EXPECT_FALSE(open(",version=0x05,baud=115200" + silent, error));
    EXPECT_THAT(error, HasSubstr("did not answer within 1.0 s"));
}

// The firmware's receive buffer on the modelled board, in the board's own
// time (the tool tells the board when it sent what): a write request sent
// in one burst while the firmware waits after its command byte fills it to
// within a few bytes; with the board 1 ms slower it overflows, bytes are
// lost and every frame fails. Paced, the request never comes near the
// buffer's size. The same run gives the same figures every time.
TEST_F(reader_card, paced_writes_never_overflow_the_modelled_firmware_s_buffer)
{
    const int frames = 3;
    cardimg::image other = cardimg::random(5);
    struct {
        const char *options;
        bool written;
        long long high_water, dropped;
    } cases[] = {
        // 5 ms and the 1 ms of the USB bridge after the command byte: 59
        // bytes in at 115200 bps, the command taken, 58 held.
        {",pace=0,board-delay=0", true, 58, 0},
        // 1 ms more: 69 held would be, so 6 are lost a frame.
        {",pace=0,board-delay=1", false, 63, 6 * frames},
        // The frame number waits; the data comes once the firmware drains.
        {",pace=1,board-delay=0", true, 2, 0},
        {",pace=1,board-delay=1", true, 2, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options);
        write_file(path, std::string(image.begin(), image.end()));
        std::string report = dir.file("report");
        std::remove(report.c_str());
        auto r = open(std::string(",model=1,realtime=0,report=") + report + c.options + cut_short);
        ASSERT_TRUE(r);
        int written = 0;
        for (int f = 0; f < frames; f++)
            written += r->write_frame(f, other.data() + f * 128).good;
        r.reset(); // the firmware has ended and left its counts
        long long high_water = -1, dropped = -1, given_up = -1;
        std::string text = read_file(report);
        ASSERT_EQ(std::sscanf(text.c_str(),
                              "receive buffer high-water mark: %lld of 63 bytes\nbytes dropped: %lld\n"
                              "writes given up: %lld",
                              &high_water, &dropped, &given_up),
                  3)
            << text;
        EXPECT_EQ(high_water, c.high_water);
        EXPECT_EQ(dropped, c.dropped);
        EXPECT_EQ(written, c.written ? frames : 0);
        EXPECT_EQ(given_up, c.written ? 0 : frames);
        // A frame whose bytes were lost never reaches the card.
        EXPECT_EQ(read_file(path).substr(0, frames * 128),
                  c.written ? std::string(other.begin(), other.begin() + frames * 128)
                            : std::string(image.begin(), image.begin() + frames * 128));
    }
}

// The board's process stopped while the tool sends: the two parts of each
// paced write wait in the pseudo-terminal together, as on a machine that
// wakes the board late. The board still takes them in as the tool sent
// them, so its buffer holds what it holds when it runs on time.
TEST_F(reader_card, a_board_woken_late_takes_the_bytes_in_as_the_tool_sent_them)
{
    std::string report = dir.file("report");
    auto r = open(",model=1,realtime=0,report=" + report);
    ASSERT_TRUE(r);
    // The board is this process's only child while the reader is open.
    std::string children = read_file("/proc/self/task/" + std::to_string(getpid()) + "/children");
    const pid_t board = static_cast<pid_t>(std::atol(children.c_str()));
    ASSERT_GT(board, 0) << children;
    ASSERT_EQ(children.find(' '), children.size() - 1) << children;
    cardimg::image other = cardimg::random(6);
    for (int f = 0; f < 3; f++) {
        ASSERT_EQ(kill(board, SIGSTOP), 0);
        std::thread wake([board] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            kill(board, SIGCONT);
        });
        EXPECT_TRUE(r->write_frame(f, other.data() + f * 128)) << r->fault();
        wake.join();
    }
    r.reset();
    long long high_water = -1, dropped = -1;
    ASSERT_EQ(std::sscanf(read_file(report).c_str(), "receive buffer high-water mark: %lld of 63 bytes\nbytes dropped: %lld",
                          &high_water, &dropped),
              2);
    EXPECT_EQ(high_water, 2);
    EXPECT_EQ(dropped, 0);
    EXPECT_EQ(read_file(path).substr(0, 3 * 128), std::string(other.begin(), other.begin() + 3 * 128));
}

TEST_F(reader_card, waits_for_a_board_that_resets_at_the_open)
{
    std::string error;
    auto r = serial_sim_open("card=" + path + ",boot=400" + READER_ANSWERS, error);
    ASSERT_TRUE(r) << error;
    unsigned char data[128];
    EXPECT_TRUE(r->read_frame(1, data)) << r->fault();
}

TEST_F(reader_card, a_reader_that_cannot_be_used_is_refused_at_the_open)
{
    struct {
        std::string options;
        std::string says;
    } cases[] = {
        {",mute=1" + silent, "did not answer within 1.0 s (a board takes about 2 s to start after the open)"},
        {",boot=2000" + silent, "did not answer within 1.0 s"},
        {",id=ARDUINO" + wrong_identifier, "answered 'ARDUIN' where a card reader answers 'MCDINO'"},
        {",id=MCD" + wrong_identifier, "answered 'MCD' where a card reader answers 'MCDINO'"},
        {",baud=9600", "takes 115200 or 38400"},
        {",timeout=0", "takes milliseconds, 1..60000"},
        {",reset-at=1024", "takes a frame number, 0..1023"},
        {",fail-read=x", "needs a frame number"},
        {",colour=blue", "Unknown card option 'colour'"},
        {",mute", "Malformed option 'mute'"},
    };
    for (const auto &c : cases)
        expect_refused(c.options, c.says);
    std::string error;
    EXPECT_FALSE(serial_sim_open("fail-read=3", error));
    EXPECT_THAT(error, HasSubstr("needs its card: serial-sim:card=PATH"));
    EXPECT_FALSE(serial_sim_open("card=" + dir.file("missing.mcr"), error));
    EXPECT_THAT(error, HasSubstr("missing.mcr"));
}

TEST(serial_device, only_a_serial_device_that_exists_opens)
{
    struct {
        std::string device;
        std::string says;
    } cases[] = {
        {"/dev/null", "/dev/null is not a serial device; KORVANE_PORT=serial: takes the reader's device"},
        {"/nonexistent/ttyACM9", "Cannot open the card reader /nonexistent/ttyACM9: No such file or directory. "
                                 "Check that the reader is plugged in"},
    };
    for (const auto &c : cases) {
        serial_settings s;
        s.device = c.device;
        std::string error;
        EXPECT_FALSE(serial_open(s, error));
        EXPECT_THAT(error, HasSubstr(c.says));
    }
}

// Parsing only: no device is opened, so the paths need not exist on the machine.
TEST(serial_device, settings_text_gives_the_device_and_its_options)
{
    serial_settings s;
    std::string error;
    ASSERT_TRUE(serial_parse("/dev/ttyACM0,baud=38400,timeout=50", s, error)) << error;
    EXPECT_EQ(s.device, "/dev/ttyACM0");
    EXPECT_EQ(s.baud, 38400);
    EXPECT_EQ(s.timeout_ms, 50);
    // An option that is not given keeps its default, even when others are set.
    EXPECT_EQ(s.ready_ms, reader::READY_MS);
    // In order: nothing at all, options without a device, an unknown option, an option without a
    // value, and a speed that is not accepted. Each one starts from fresh settings, so nothing
    // carries over from the one before.
    for (const char *bad : {"", ",baud=38400", "/dev/ttyUSB0,speed=1", "/dev/ttyUSB0,baud", "/dev/ttyUSB0,baud=57600"}) {
        serial_settings t;
        EXPECT_FALSE(serial_parse(bad, t, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
}

TEST_F(reader_card, a_device_in_use_is_not_opened_twice)
{
    auto r = open();
    ASSERT_TRUE(r);
    serial_settings s = r->settings();
    std::string error;
    EXPECT_FALSE(serial_open(s, error));
    EXPECT_THAT(error, HasSubstr("Cannot "));
    unsigned char data[128];
    EXPECT_TRUE(r->read_frame(2, data)) << r->fault(); // the first user is not disturbed
}

TEST_F(reader_card, every_failed_frame_is_reported_and_the_next_frame_works)
{
    struct {
        std::string options;
        bool write;
        int status; // the end status the frame reports
        std::string says;
    } cases[] = {
        {",fail-read=450", false, 0xFF, "answered end status 0xFF for frame 450 (no card, or the card did not answer)"},
        {",pull-after=1", false, 0xFF, "check that the card sits firmly in the reader"},
        {",flip-at=450", false, 0x47, "sent frame 450 with checksum"},
        {",lose-at=450", false, CARD_END_NONE, "sent 127 of the 130 bytes for frame 450 and then nothing"},
        {",reset-at=450", false, CARD_END_NONE, "sent 40 of the 130 bytes for frame 450 and then nothing"},
        {",fail-write=450", true, 0xFF, "answered end status 0xFF for frame 450 (no card, or the card refused"},
        {",flip-at=450", true, 0x4E, "answered end status 0x4E (bad checksum) for frame 450"},
        {",lose-at=450", true, CARD_END_NONE, "did not answer the frame write request for frame 450 within 1.0 s"},
        {",reset-at=450", true, CARD_END_NONE, "did not answer the frame write request for frame 450"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.options + (c.write ? " write" : " read"));
        auto r = open(c.options + cut_short);
        ASSERT_TRUE(r);
        unsigned char data[128];
        std::memcpy(data, card_frame(7).data(), 128);
        frame_end end = c.write ? r->write_frame(450, data) : r->read_frame(450, data);
        EXPECT_FALSE(end.good);
        EXPECT_EQ(end.status, c.status);
        EXPECT_THAT(r->fault(), HasSubstr("on " + r->settings().device));
        EXPECT_THAT(r->fault(), HasSubstr(c.says));
        if (c.options == ",pull-after=1")
            continue; // the card is gone for good
        frame_end next = r->read_frame(451, data);
        EXPECT_TRUE(next.good) << r->fault();
        EXPECT_EQ(bytes(data, data + 128), card_frame(451));
    }
}

// Reads the same frame twice under each fault. Without once=1 the second read fails too; with it
// the second read succeeds, which is what a caller that retries depends on.
TEST_F(reader_card, a_fault_of_the_line_or_board_comes_back_every_time_unless_once)
{
    for (const char *fault : {",reset-at=450", ",lose-at=450", ",flip-at=450"}) {
        for (bool once : {false, true}) {
            SCOPED_TRACE(std::string(fault) + (once ? " once" : ""));
            auto r = open(fault + cut_short + (once ? ",once=1" : ""));
            ASSERT_TRUE(r);
            unsigned char data[128];
            EXPECT_FALSE(r->read_frame(450, data));
            frame_end again = r->read_frame(450, data);
            // One comparison serves both settings: good has to be false when once is false and
            // true when it is true.
            EXPECT_EQ(again.good, once) << r->fault();
            if (once) {
                EXPECT_EQ(bytes(data, data + 128), card_frame(450));
                // Writes back the data just read, to show that the spent fault does not return for
                // a write to that frame either.
                EXPECT_TRUE(r->write_frame(450, data)) << r->fault();
            }
        }
    }
}

// Each case opens the same card file again. That works because a refused write leaves it equal to
// image, which stays the reference for the next case.
TEST_F(reader_card, a_failed_write_stores_nothing)
{
    for (const char *fault : {",flip-at=450", ",lose-at=450", ",reset-at=450", ",fail-write=450"}) {
        SCOPED_TRACE(fault);
        auto r = open(fault + cut_short);
        ASSERT_TRUE(r);
        // A fill of one repeated value, so even a partly stored frame would differ from the demo
        // image.
        bytes data(128, 0x5A);
        EXPECT_FALSE(r->write_frame(450, data.data()));
        // The reader has to be closed before the file is read, as its content is final only once
        // the firmware process has ended.
        r.reset();
        EXPECT_EQ(read_file(path).substr(450 * 128, 128), std::string(image.begin() + 450 * 128, image.begin() + 451 * 128));
    }
}

// A hand-made reader on a pseudo-terminal that the test holds itself, so
// the device's settings can be seen before, during and after a run.
struct held_terminal : ::testing::Test {
    // master is the board's end of the line. watch is a second descriptor on the device the reader
    // opens, through which the test reads the settings; on Linux it also keeps reads on master
    // from failing once the reader has closed its own.
    int master = -1, watch = -1;
    std::string device;
    termios before{};

    void SetUp() override
    {
        // The device side can be opened only after grantpt and unlockpt. O_NOCTTY keeps the
        // terminal from becoming the controlling terminal of the test process.
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        device = ptsname(master);
        watch = open(device.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(watch, 0);
        ASSERT_EQ(tcgetattr(watch, &before), 0);
        // The terminal has to start in line mode. If it were raw already, the later checks could
        // not tell a restored device from an untouched one.
        ASSERT_TRUE(before.c_lflag & ICANON);
    }
    void TearDown() override
    {
        close(watch);
        close(master);
    }
    // Answers the identifier and the version, as a reader's firmware does.
    std::thread board()
    {
        // The thread ends after two answers, and callers join it before anything else reads
        // master; two readers there would take bytes from each other. Bytes that are neither
        // command are skipped.
        return std::thread([this] {
            unsigned char c;
            for (int answered = 0; answered < 2 && read(master, &c, 1) == 1;) {
                if (c == reader::CMD_IDENTIFIER) {
                    (void)!write(master, reader::IDENTIFIER, reader::IDENTIFIER_BYTES);
                    answered++;
                } else if (c == reader::CMD_VERSION) {
                    // The same value is expected from firmware_version() in the test of the raw
                    // settings.
                    unsigned char v = 0x12;
                    (void)!write(master, &v, 1);
                    answered++;
                }
            }
        });
    }
    serial_settings settings() const
    {
        serial_settings s;
        s.device = device;
        s.timeout_ms = 10000; // upper bounds: the board's thread answers
        s.ready_ms = 10000;
        return s;
    }
    // Works through watch, so it can be called when the reader is closed or its process is gone.
    // Control characters are not compared, just the four flag words and the output speed.
    void expect_settings_as_before() const
    {
        termios after{};
        ASSERT_EQ(tcgetattr(watch, &after), 0);
        EXPECT_EQ(after.c_lflag, before.c_lflag);
        EXPECT_EQ(after.c_iflag, before.c_iflag);
        EXPECT_EQ(after.c_oflag, before.c_oflag);
        EXPECT_EQ(after.c_cflag, before.c_cflag);
        EXPECT_EQ(cfgetospeed(&after), cfgetospeed(&before));
    }
};

TEST_F(held_terminal, the_device_is_raw_8n1_during_the_run_and_as_before_after_it)
{
    std::thread answering = board();
    std::string error;
    auto r = serial_open(settings(), error);
    // Joined before the ASSERT: a failed ASSERT returns from the test, and destroying a thread
    // that is still joinable would terminate the whole program.
    answering.join();
    ASSERT_TRUE(r) << error;
    EXPECT_EQ(r->firmware_version(), 0x12);
    termios during{};
    // Terminal settings belong to the device and not to a descriptor, so watch sees what the
    // reader set through its own.
    ASSERT_EQ(tcgetattr(watch, &during), 0);
    EXPECT_FALSE(during.c_lflag & (ICANON | ECHO | ISIG));
    EXPECT_EQ(during.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_FALSE(during.c_cflag & (PARENB | CSTOPB | CRTSCTS));
    // With XON/XOFF on, the bytes 0x11 and 0x13 would be taken as flow control and could go
    // missing from card data.
    EXPECT_FALSE(during.c_iflag & (IXON | IXOFF));
    EXPECT_EQ(cfgetospeed(&during), static_cast<speed_t>(B115200));
    // VMIN 0 lets a read return without any byte, so a silent board cannot hold the reader in read
    // for good.
    EXPECT_EQ(during.c_cc[VMIN], 0);
    r.reset();
    expect_settings_as_before();
}

// A board that answers one frame request with bytes that no good reader sends.
TEST_F(held_terminal, answers_that_make_no_sense_fail_the_frame_and_say_what_came)
{
    bytes good_data(128, 0x33);
    auto read_answer = [&](unsigned char status) {
        bytes a = good_data;
        a.push_back(reader::checksum(5, good_data.data()));
        a.push_back(status);
        return a;
    };
    struct {
        bool write;
        bytes answer;
        std::string says;
    } cases[] = {
        {false, read_answer(0x12), "answered end status 0x12 for frame 5, which is no good end status"},
        {false, read_answer(reader::END_BAD_CHECKSUM), "answered end status 0x4E for frame 5"},
        {false, {reader::INVALID_COMMAND}, "answered 0xE0 (unknown command) to the frame read request"},
        {false, bytes(129, 0x47), "sent 129 of the 130 bytes for frame 5 and then nothing"},
        {true, {0x12}, "answered 0x12 for frame 5 where an end status belongs"},
        {true, {reader::INVALID_COMMAND}, "answered 0xE0 (unknown command) to the frame write"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        std::thread answering = board();
        serial_settings s = settings();
        // A whole answer is waited for generously; one cut short is waited out.
        if (c.answer.size() < (c.write ? reader::WRITE_ANSWER_BYTES : reader::READ_ANSWER_BYTES))
            s.timeout_ms = 1000;
        std::string error;
        auto r = serial_open(s, error);
        answering.join();
        ASSERT_TRUE(r) << error;
        std::thread frame_board([&] {
            unsigned char request[reader::WRITE_REQUEST_BYTES];
            std::size_t want = c.write ? reader::WRITE_REQUEST_BYTES : reader::READ_REQUEST_BYTES, got = 0;
            while (got < want) {
                ssize_t n = read(master, request + got, want - got);
                if (n <= 0)
                    return;
                got += static_cast<std::size_t>(n);
            }
            (void)!write(master, c.answer.data(), c.answer.size());
        });
        unsigned char data[128];
        frame_end end = c.write ? r->write_frame(5, good_data.data()) : r->read_frame(5, data);
        frame_board.join();
        EXPECT_FALSE(end.good);
        EXPECT_THAT(r->fault(), HasSubstr("The card reader on " + device + " " + c.says));
    }
}

// The child opens the reader and is killed by a signal while the parent plays the board and keeps
// the terminal open. Each round expects the settings of SetUp back, so the next one starts from
// the same state.
TEST_F(held_terminal, a_signal_in_the_middle_of_a_run_puts_the_device_back_too)
{
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(sig);
        // Empties the stdio buffers, so the child gets no copy of output that is still waiting to
        // be written.
        std::fflush(nullptr);
        pid_t pid = fork(); // before the board's thread, which the child then has no part of
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            default_signals_for_child(); // a signal the test run was started with ignored stays so in a run
            std::string error;
            // This open waits for its answers from the thread the parent starts after the fork;
            // the two processes meet at the pseudo-terminal.
            auto r = serial_open(settings(), error);
            // The reader is still open when the signal comes and its destructor does not get to
            // run, so the device must be put back on the signal's own path.
            if (r)
                raise(sig);
            _exit(3); // not opened, or the signal did not end the run
        }
        std::thread answering = board();
        answering.join();
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // The child must die of the very signal that was raised. Putting the device back and then
        // exiting normally, or reaching _exit(3), fails here.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
        expect_settings_as_before();
    }
}

} // namespace
