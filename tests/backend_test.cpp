// KORVANE_PORT: which values choose which back end, what a bad value says,
// and how a tool refuses to run on a port it cannot open.
#include "backend.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

struct parse_case {
    std::string setting;
    korv_backend_kind kind;
    std::string argument;
};

TEST(backend_choice, accepted_values_name_their_back_end)
{
    const parse_case cases[] = {
        {"", korv_backend_kind::ppdev_auto, ""},
        {"ppdev", korv_backend_kind::ppdev_auto, ""},
        {"ppdev:/dev/parport1", korv_backend_kind::ppdev_device, "/dev/parport1"},
        {"ppdev:relative/dev", korv_backend_kind::ppdev_device, "relative/dev"},
        {"ppdev:/dev/parport0:x", korv_backend_kind::ppdev_device, "/dev/parport0:x"},
        {"direct", korv_backend_kind::direct, ""},
        {"sim:card@1A=saves.mcr", korv_backend_kind::sim, "card@1A=saves.mcr"},
        {"sim:", korv_backend_kind::sim, ""}, // the simulator judges its own list
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        std::string error;
        korv_backend_choice choice = korv_parse_backend(c.setting, error);
        EXPECT_EQ(choice.kind, c.kind);
        EXPECT_EQ(choice.argument, c.argument);
        EXPECT_EQ(error, "");
    }
}

TEST(backend_choice, other_values_are_refused_naming_the_value_and_the_accepted_forms)
{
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
        {"\x1b[2Jx\n", "'\\x1B[2Jx\\x0A' names no port back end"}, // no terminal control reaches the screen
        {std::string("ppdev:/dev/a\0b", 14), "'ppdev:/dev/a\\x00b' names no device"},
        {std::string(200, 'x'), "'" + std::string(80, 'x') + "...' names no port back end"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting);
        std::string error;
        EXPECT_EQ(korv_parse_backend(c.setting, error).kind, korv_backend_kind::invalid);
        EXPECT_EQ(error, "KORVANE_PORT=" + c.shown +
                             ". Use ppdev (the same as leaving it unset), ppdev:/dev/parportN, direct, or sim:DEVICES.");
        error.clear();
        EXPECT_FALSE(korv_open_backend(c.setting, 0x378, error));
        EXPECT_NE(error, "");
    }
}

TEST(backend_choice, opening_a_named_device_that_does_not_exist_says_what_to_do)
{
    std::string error;
    EXPECT_FALSE(korv_open_backend("ppdev:/nonexistent/parport7", 0x378, error));
    EXPECT_EQ(error, "Cannot open /nonexistent/parport7: No such file or directory. Load the parallel port driver "
                     "(modprobe ppdev) or choose another device with KORVANE_PORT=ppdev:/dev/parportN.");
}

TEST(backend_choice, a_malformed_simulator_list_is_the_simulator_s_refusal)
{
    std::string error;
    EXPECT_FALSE(korv_open_backend("sim:nonsense", 0x378, error));
    EXPECT_NE(error, "");
}

TEST(backend_choice, a_working_back_end_has_no_fault_to_report)
{
    std::string error;
    auto port = korv_open_backend("sim:", 0x378, error);
    if (port) {
        EXPECT_EQ(korv_backend_fault(port.get()), "");
    }
    EXPECT_EQ(korv_backend_fault(nullptr), "");
}

// Runs a tool in a fresh directory with KORVANE_PORT set to `setting` (unset for
// nullptr); gives the output and the exit status.
struct tool_run {
    std::string output;
    int status = -1;
};

tool_run run_kvsave(const char *setting)
{
    char dir[] = "/tmp/korvane-tool-XXXXXX";
    tool_run run;
    if (!mkdtemp(dir))
        return run;
    std::string command = "cd '" + std::string(dir) + "' && " +
                          (setting ? "KORVANE_PORT='" + std::string(setting) + "'" : std::string("env -u KORVANE_PORT")) +
                          " '" KORVANE_BIN_DIR "/kvsave' -lpt 1 -con 1 2>&1";
    if (FILE *pipe = popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
            run.output.append(buffer, n);
        int status = pclose(pipe);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::system(("rm -rf '" + std::string(dir) + "'").c_str());
    return run;
}

TEST(backend_tool, a_tool_refuses_after_the_settings_echo_when_the_port_cannot_be_opened)
{
    struct stat st;
    if (stat(KORVANE_BIN_DIR "/kvsave", &st) != 0)
        GTEST_SKIP() << "kvsave is not built";
    if (stat("/dev/parport0", &st) == 0 || stat("/proc/sys/dev/parport/parport0", &st) == 0)
        GTEST_SKIP() << "this machine has a parallel port";
    const struct {
        const char *setting;
        std::string error_line;
    } cases[] = {
        {nullptr, "Error! Cannot open /dev/parport0: No such file or directory. Load the parallel port driver "
                  "(modprobe ppdev) or choose another device with KORVANE_PORT=ppdev:/dev/parportN.\n"},
        {"ppdev", "Error! Cannot open /dev/parport0: No such file or directory. Load the parallel port driver "
                  "(modprobe ppdev) or choose another device with KORVANE_PORT=ppdev:/dev/parportN.\n"},
        {"ppdev:/dev/null", "Error! Cannot get exclusive use of /dev/null: Inappropriate ioctl for device. It does "
                            "not look like a ppdev parallel port; choose another device with "
                            "KORVANE_PORT=ppdev:/dev/parportN.\n"},
        {"parport0", "Error! KORVANE_PORT='parport0' names no port back end. Use ppdev (the same as leaving it "
                     "unset), ppdev:/dev/parportN, direct, or sim:DEVICES.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        tool_run run = run_kvsave(c.setting);
        EXPECT_EQ(run.status, 1);
        const std::string echo_end = "Scan delay: 3\n\n";
        std::size_t echo = run.output.find(echo_end);
        ASSERT_NE(echo, std::string::npos) << run.output;
        EXPECT_EQ(run.output.substr(echo + echo_end.size()), c.error_line);
    }
}

} // namespace
