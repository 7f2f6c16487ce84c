// kvpad: a wiring check for a new adapter. Probes the controller at the
// configured controller port and tap, names it, then shows its buttons and
// sticks whenever they change, until a key is pressed.
//
//   -vib            pulse both motors at full strength for half a second
//   -shock S1 S2    pulse them with these values (small, large; 0..255)
//   -polls N        stop after N polls instead of at a key (for scripts)
#include "keys.h"
#include "startup.h"
#include "whole_number.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

namespace {

// The pause between polls. The time of the read itself comes on top, so the real rate is a little
// lower.
constexpr int POLL_INTERVAL_MS = 20; /* 50 polls a second */
constexpr int PULSE_MS = 500;

// The index is the bit number in the button word that print_state builds, so the order must not
// change: bit 0 is Select, bit 14 Cross.
const char *const button_names[16] = {
    "Select", "L3", "R3", "Start", "Up", "Right", "Down", "Left",
    "L2", "R2", "L1", "R1", "Triangle", "Circle", "Cross", "Square",
};

const char *type_name(int type)
{
    switch (type) {
    case 1: return "mouse";
    case 2: return "twist pad";
    case 3: return "light gun";
    case 4: return "digital pad";
    case 5: return "analog stick";
    case 6: return "light gun";
    case 7: return "analog pad";
    default: return "controller of an unknown kind";
    }
}

// A key press without waiting, with standard input in key mode for the
// whole run; when it is no terminal, any byte or the end of the input counts.
bool key_pressed(const key_mode &mode)
{
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    // A timeout of 0 returns at once. Nothing waiting (0) and a failed poll (-1) both count as no
    // key, and the next round asks again.
    if (poll(&p, 1, 0) <= 0)
        return false;
    // A closed descriptor can never deliver a key, so it counts as pressed; otherwise the loop in
    // main would not end.
    if (p.revents & POLLNVAL)
        return true; // no standard input at all
    char c;
    ssize_t n = read(STDIN_FILENO, &c, 1);
    // On a terminal only a byte really read counts. Elsewhere the end of input (0) and read errors
    // count too, except an interrupted read, which is tried again at the next poll. With input
    // from /dev/null the run stops after its first poll.
    return mode.terminal() ? n == 1 : n >= 0 || errno != EINTR;
}

void sleep_ms(int ms)
{
    // nanosleep refuses a nanosecond part of a full second or more, hence the split: 500 ms gives
    // 0 s and 500000000 ns.
    timespec t = {ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&t, nullptr);
}

// Leaves `value` as it was when the text is no number from 0 to 255.
bool parse_byte(const char *text, int &value)
{
    long long v = 0;
    if (!whole_number(text, 0, 255, v, number_form::decimal_or_hex))
        return false;
    value = static_cast<int>(v);
    return true;
}

// One line: pressed buttons, sticks where the type has them, raw data bytes.
void print_state(const unsigned char *buf)
{
    // Byte 0 is the type, byte 1 the number of data bytes, and the data starts at byte 2.
    int type = buf[0], length = buf[1];
    const unsigned char *d = buf + 2;
    if (type == 4 || type == 5 || type == 7) {
        // The first data byte is the low half, and a clear bit means pressed. FE BF gives 0xBFFE,
        // in which bits 0 and 14 are clear, so "Select Cross" is printed; FF FF prints "none".
        unsigned released = static_cast<unsigned>(d[0] | d[1] << 8);
        printf("Buttons:");
        bool any = false;
        for (int bit = 0; bit < 16; bit++)
            if (!(released & (1u << bit))) {
                printf(" %s", button_names[bit]);
                any = true;
            }
        if (!any)
            printf(" none");
        // Two button bytes and four stick bytes are needed. The right stick comes first in the
        // data, so the indices run 4, 5, then 2, 3.
        if ((type == 5 || type == 7) && length >= 6)
            printf("  Left stick %d,%d  Right stick %d,%d", d[4], d[5], d[2], d[3]);
        printf("  [");
    } else {
        printf("Data: [");
    }
    for (int i = 0; i < length; i++)
        printf(i ? " %02X" : "%02X", d[i]);
    printf("]\n");
    fflush(stdout);
}

bool motor_value(const std::string &text)
{
    long long v = 0;
    return whole_number(text, 0, 255, v, number_form::decimal_or_hex);
}

bool polls_value(const std::string &text)
{
    long long v = 0;
    return whole_number(text, 1, 1000000, v);
}

const tool_option kvpad_options[] = {
    {"-vib", 0, "", nullptr},
    {"-shock", 2, "two motor values 0..255, small and large", motor_value},
    {"-polls", 1, "1..1000000", polls_value},
    {nullptr, 0, nullptr, nullptr},
};

const tool_info kvpad_tool = {
    "Kvpad", "kvpad",
    "Checks the wiring of a new adapter: probes the controller at the controller port and\n"
    "tap, names it, then shows its buttons and sticks whenever they change, until a key.",
    "  -vib          pulse both motors at full strength for half a second\n"
    "  -shock S1 S2  pulse them with these values (small, large; 0..255)\n"
    "  -polls N      stop after N polls instead of at a key\n",
    kvpad_options, 0, " [-vib] [-shock S1 S2] [-polls N]"};

} // namespace

int main(int argc, char **argv)
{
    tool_run run(kvpad_tool, argc, argv);
    if (!run)
        return run.status();
    // Checked already: each value is a number of its range.
    int shock_1 = -1, shock_2 = -1;
    long long polls = 0;
    for (const tool_arguments::given_option &g : run.arguments().options) {
        if (std::strcmp(g.option->name, "-vib") == 0) {
            shock_1 = shock_2 = 255;
        } else if (std::strcmp(g.option->name, "-shock") == 0) {
            parse_byte(g.values[0].c_str(), shock_1);
            parse_byte(g.values[1].c_str(), shock_2);
        } else if (std::strcmp(g.option->name, "-polls") == 0) {
            whole_number(g.values[0], 1, 1000000, polls);
        }
    }
    if (!run.link().bus()) {
        printf("Error! A memory card reader has no controller access: kvpad needs the parallel port adapter\n"
               "(leave KORVANE_PORT unset, or ppdev:, direct or sim:).\n");
        return 1;
    }
    const bus_settings &bus = *run.link().bus();
    char slot = static_cast<char>('@' + bus.tap);

    int type = psx_controller_detect(bus.lpt_base, bus.con_port, bus.tap, bus.delay);
    if (type < 0) {
        printf("No controller answers at controller port %d, tap %c.\n", bus.con_port, slot);
        printf("Check the adapter's wiring and its plug in the parallel port, that a controller is plugged into\n"
               "that port (and multitap slot), that -con and -tap (or korvane.cfg) name them, and try a larger -del.\n");
        return 1;
    }
    printf("Controller port %d, tap %c: %s (type %d)\n", bus.con_port, slot, type_name(type), type);

    if (shock_1 >= 0) {
        printf("Motors: small %d, large %d for half a second\n", shock_1, shock_2);
        fflush(stdout);
        psx_controller_vshock(bus.lpt_base, bus.con_port, bus.tap, bus.delay, shock_1, shock_2);
        sleep_ms(PULSE_MS);
        psx_controller_vshock(bus.lpt_base, bus.con_port, bus.tap, bus.delay, 0, 0);
    }

    key_mode keys;
    printf(polls ? "Showing %lld polls.\n" : "Press a key to stop.\n", polls);
    fflush(stdout);

    unsigned char last[30] = {};
    bool answering = false;
    for (long n = 1;; n++) {
        const unsigned char *buf = psx_controller_read(bus.lpt_base, bus.con_port, bus.tap, bus.delay);
        if (!buf) {
            if (answering || n == 1) {
                printf("The controller does not answer: check the plug and the wiring.\n");
                fflush(stdout);
            }
            answering = false;
        } else {
            std::size_t size = 2 + static_cast<std::size_t>(buf[1]);
            if (!answering || memcmp(last, buf, size) != 0) {
                if (answering && (last[0] != buf[0] || last[1] != buf[1]))
                    printf("Now: %s (type %d)\n", type_name(buf[0]), buf[0]);
                print_state(buf);
                memcpy(last, buf, size);
            }
            answering = true;
        }
        if (polls ? n >= polls : key_pressed(keys))
            break;
        sleep_ms(POLL_INTERVAL_MS);
    }

    return run.link().lost().empty() ? 0 : 1;
}
