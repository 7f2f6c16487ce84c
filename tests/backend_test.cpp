// KORVANE_PORT: which values choose which row of the back-end table, what a
// bad value says, and how a tool refuses to run on a port it cannot open.
#include "backends.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <sys/stat.h>

namespace {

// Follows a KORVANE_PORT value from its text to an opened back end, at three levels: the rows of
// the table, choose_backend with accepted and refused values, and whole tools run in a temporary
// directory. The cases sit in tables that pair a setting with what must come of it, and form()
// turns a row into text so that rows sharing a name can be told apart. Messages are compared in
// full, so rewording one means changing it here too.
struct parse_case {
    std::string setting;
    std::string row; // the row's form in the help: name, or name:ARGUMENT
    std::string argument;
};

// The name alone does not identify a row: "ppdev" and "ppdev:/dev/parportN" are separate rows. A
// null argument marks a row that is chosen by its bare name.
std::string form(const backend &row) { return std::string(row.name) + (row.argument ? std::string(":") + row.argument : ""); }

// A row is all a back end gives the tools: one without a way to open, a
// help line or a form of its own would only fail when a user picks it.
TEST(backend_table, every_row_can_be_chosen_opened_and_shown)
{
    std::set<std::string> forms;
    for (std::size_t i = 0; i < backend_count(); i++) {
        const backend &row = backend_row(i);
        SCOPED_TRACE(form(row));
        EXPECT_NE(row.open, nullptr);
        // Needed before the next check, because EXPECT_STRNE counts a null pointer as different
        // from "" and would let a missing help line pass. Unlike the EXPECT checks, a failure here
        // ends the whole test.
        ASSERT_NE(row.help, nullptr);
        EXPECT_STRNE(row.help, "");
        EXPECT_TRUE(forms.insert(form(row)).second) << "two rows of the same form";
        std::string error;
        // Choosing does not open anything, so a dummy argument will do: the row with form
        // "sim:DEVICES" is asked for as "sim:x". The addresses are compared next, which proves
        // that no earlier row takes the value instead.
        backend_choice choice = choose_backend(row.argument ? std::string(row.name) + ":x" : row.name, error);
        EXPECT_EQ(choice.row, &row) << error;
    }
}

TEST(backend_choice, accepted_values_name_their_back_end)
{
    // An unset or empty value means plain ppdev. Only the first colon separates name from
    // argument, so "ppdev:/dev/parport0:x" keeps its ":x", and the argument is passed on unjudged,
    // relative paths and commas included.
    const parse_case cases[] = {
        {"", "ppdev", ""},
        {"ppdev", "ppdev", ""},
        {"ppdev:/dev/parport1", "ppdev:/dev/parportN", "/dev/parport1"},
        {"ppdev:relative/dev", "ppdev:/dev/parportN", "relative/dev"},
        {"ppdev:/dev/parport0:x", "ppdev:/dev/parportN", "/dev/parport0:x"},
        {"direct", "direct", ""},
        {"sim:card@1A=saves.mcr", "sim:DEVICES", "card@1A=saves.mcr"},
        {"sim:", "sim:DEVICES", ""}, // the simulator judges its own list
        {"serial:/dev/ttyACM0", "serial:DEVICE", "/dev/ttyACM0"},
        {"serial:/dev/ttyUSB1,baud=38400", "serial:DEVICE", "/dev/ttyUSB1,baud=38400"},
        {"serial-sim:card=card.mcr,reset-at=3", "serial-sim:card=PATH", "card=card.mcr,reset-at=3"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        std::string error;
        backend_choice choice = choose_backend(c.setting, error);
        // Has to stop the case here, as the row is dereferenced on the next line.
        ASSERT_NE(choice.row, nullptr) << error;
        EXPECT_EQ(form(*choice.row), c.row);
        EXPECT_EQ(choice.argument, c.argument);
        EXPECT_EQ(error, "");
    }
}

TEST(backend_choice, other_values_are_refused_naming_the_value_and_the_accepted_forms)
{
    // `shown` is the part of the message between "KORVANE_PORT=" and the list of accepted forms.
    // Names match exactly, with no trimming or change of case. The last entries cover display:
    // control bytes appear as \xNN, and a value of 200 characters is cut to 80 plus "...". The
    // string holding a zero byte is given its length, 14, because the literal would otherwise end
    // at that byte.
    const struct {
        std::string setting;
        std::string shown;
    } cases[] = {
        {"PPDEV", "'PPDEV' names no port back end"},
        {" ppdev", "' ppdev' names no port back end"},
        {"ppdev ", "'ppdev ' names no port back end"},
        {"ppdev:", "'ppdev:' names no device"},
        {"ppdev/dev/parport0", "'ppdev/dev/parport0' names no port back end"},
        {"direct:0x378", "'direct:0x378' names no port back end"},
        {"Direct", "'Direct' names no port back end"},
        {"sim", "'sim' names no port back end"},
        {"lpt1", "'lpt1' names no port back end"},
        {"serial", "'serial' names no port back end"},
        {"serial:", "'serial:' names no device"},
        {"serial-sim:", "'serial-sim:' names no device"},
        {"\x1b[2Jx\n", "'\\x1B[2Jx\\x0A' names no port back end"}, // no terminal control reaches the screen
        {std::string("ppdev:/dev/a\0b", 14), "'ppdev:/dev/a\\x00b' names no device"},
        {std::string(200, 'x'), "'" + std::string(80, 'x') + "...' names no port back end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        std::string error;
        EXPECT_EQ(choose_backend(c.setting, error).row, nullptr);
        // The hint is the same for each refused value, so it is written once here and only the
        // front part varies.
        EXPECT_EQ(error, "KORVANE_PORT=" + c.shown +
                             ". Use ppdev (the same as leaving it unset), ppdev:/dev/parportN, direct, sim:DEVICES, serial:DEVICE, "
                             "serial-sim:card=PATH, ps3mca, ps3mca:BUS-PORT, ps3mca-sim:card=PATH, dexdrive:DEVICE, or "
                             "dexdrive-sim:card=PATH.");
    }
}

TEST(backend_choice, a_back_end_that_cannot_open_says_what_failed_and_what_to_do)
{
    // Both settings choose a row without trouble; what is wrong with them comes out only when that
    // row is opened. "nonsense" has no '=', so it is not an adapter option and is refused as a
    // device.
    const struct {
        std::string setting, error;
    } cases[] = {
        {"ppdev:/nonexistent/parport7", "Cannot open /nonexistent/parport7: No such file or directory. Load the "
                                        "parallel port driver (modprobe ppdev) or choose another device with "
                                        "KORVANE_PORT=ppdev:/dev/parportN."},
        {"sim:nonsense", "Malformed device 'nonsense' in KORVANE_PORT (expected KIND@PORTSLOT=VALUE, e.g. "
                         "card@1A=card.mcr)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        std::string error;
        backend_choice choice = choose_backend(c.setting, error);
        ASSERT_NE(choice.row, nullptr);
        // The result must be empty and the back end's own sentence must arrive unchanged, with
        // nothing wrapped around it.
        EXPECT_FALSE(choice.row->open(choice.argument, bus_settings{0x378, 1, 1, 3}, error));
        EXPECT_EQ(error, c.error);
    }
}

// Shared by the row test and the tool test below, so both hold the same wording; a tool only adds
// "Error! " in front.
const std::string PORT_2_REFUSAL =
    "Controller port 2 cannot be used through ppdev: its acknowledge is read on the control register (pin 14), "
    "and ppdev gives back the value last written there, not the pin, so the tools could not see the card. Use "
    "controller port 1 or 3 to 8, or the direct back end (KORVANE_PORT=direct, as root).";

// ppdev cannot read port 2's ACK (the kernel answers a control read from its
// own copy), so both ppdev rows refuse port 2 and only port 2.
TEST(backend_choice, ppdev_refuses_controller_port_2_and_only_it)
{
    // The first three settings cover both ppdev rows, the empty value included; direct and sim are
    // the counter-check that must refuse no port.
    for (const char *setting : {"", "ppdev", "ppdev:/dev/parport1", "direct", "sim:"}) {
        SCOPED_TRACE(setting);
        std::string error;
        backend_choice choice = choose_backend(setting, error);
        ASSERT_NE(choice.row, nullptr) << error;
        bool is_ppdev = std::string(choice.row->name) == "ppdev";
        for (int con_port = 1; con_port <= KORV_MAX_CON_PORT; con_port++) {
            // A row may leave this function null, as the simulator's does, which means that it
            // refuses no port. An empty string from the function means the same for one port.
            std::string refusal = choice.row->refuse_con_port ? choice.row->refuse_con_port(con_port) : "";
            EXPECT_EQ(refusal, is_ppdev && con_port == 2 ? PORT_2_REFUSAL : "") << "port " << con_port;
        }
    }
}

// The refusal comes after the settings echo and before the device is opened:
// every tool on the bus, for cards and controllers alike.
TEST(backend_tool, ppdev_on_controller_port_2_stops_before_opening_the_device)
{
    for (const char *program : {"kvsave", "kvload", "kvlist", "kvtime", "kvpad"}) {
        SCOPED_TRACE(program);
        // A new directory for each program, so that files one run leaves behind cannot influence
        // the next.
        temp_dir dir;
        tool_invocation inv;
        inv.argv = {program, "-lpt", "1", "-con", "2"};
        inv.dir = dir.path();
        // The path does not exist, so a tool that opened the device first would print a failure to
        // open instead of the refusal. That is what makes the order visible.
        inv.env = {"KORVANE_PORT=ppdev:/nonexistent/parport0"};
        tool_result run = run_tool(inv);
        EXPECT_EQ(run.status, 1);
        const std::string echo_end = "Scan delay: 3\n\n";
        std::size_t echo = run.out.find(echo_end);
        // Without the echo, find returns npos, and adding the length to it would wrap round to a
        // meaningless offset, so the test stops with the full output shown.
        ASSERT_NE(echo, std::string::npos) << run.out;
        // Compares everything behind the echo, so any further line after the refusal also fails
        // the test.
        EXPECT_EQ(run.out.substr(echo + echo_end.size()), "Error! " + PORT_2_REFUSAL + "\n");
    }
}

TEST(backend_tool, a_tool_refuses_after_the_settings_echo_when_the_port_cannot_be_opened)
{
    struct stat st;
    // The expected text needs opening /dev/parport0 to fail with "No such file or directory".
    // Either a device node or the kernel's own entry for the port is reason enough to skip.
    if (stat("/dev/parport0", &st) == 0 || stat("/proc/sys/dev/parport/parport0", &st) == 0)
        GTEST_SKIP() << "this machine has a parallel port";
    const std::string no_parport0 = "Error! Cannot open /dev/parport0: No such file or directory. Load the parallel "
                                    "port driver (modprobe ppdev) or choose another device with "
                                    "KORVANE_PORT=ppdev:/dev/parportN.\n";
    // A null setting stands for a variable the test does not pass, which must behave like plain
    // "ppdev". /dev/null can be opened, so that case gets one step further and fails on the ioctl,
    // with a different message.
    const struct {
        const char *setting;
        std::string error_line;
    } cases[] = {
        {nullptr, no_parport0},
        {"ppdev", no_parport0},
        {"ppdev:/dev/null", "Error! Cannot get exclusive use of /dev/null: Inappropriate ioctl for device. It does "
                            "not look like a ppdev parallel port; choose another device with "
                            "KORVANE_PORT=ppdev:/dev/parportN.\n"},
        {"parport0", "Error! KORVANE_PORT='parport0' names no port back end. Use ppdev (the same as leaving it "
                     "unset), ppdev:/dev/parportN, direct, sim:DEVICES, serial:DEVICE, serial-sim:card=PATH, "
                     "ps3mca, ps3mca:BUS-PORT, ps3mca-sim:card=PATH, dexdrive:DEVICE, or dexdrive-sim:card=PATH.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        temp_dir dir;
        tool_invocation inv;
        inv.argv = {"kvsave", "-lpt", "1", "-con", "1"};
        inv.dir = dir.path();
        // Tested first because building a std::string from a null pointer is undefined.
        if (c.setting)
            inv.env = {std::string("KORVANE_PORT=") + c.setting};
        tool_result run = run_tool(inv);
        EXPECT_EQ(run.status, 1);
        // A value that names no back end is refused before the settings
        // are echoed; a back end that cannot open after.
        const std::string echo_end = c.error_line.find("names no") != std::string::npos
                                         ? "Settings also held in 'korvane.cfg'\n\n"
                                         : "Scan delay: 3\n\n";
        // The marker looked for depends on the case: a value with no back end must fail right
        // after the line about the settings file, before any setting is listed, the others after
        // the last setting.
        std::size_t echo = run.out.find(echo_end);
        ASSERT_NE(echo, std::string::npos) << run.out;
        EXPECT_EQ(run.out.substr(echo + echo_end.size()), c.error_line);
    }
}

} // namespace
