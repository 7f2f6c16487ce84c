// kvweb's start: --open hands the printed address to xdg-open (a recording
// stand-in on PATH here), --listen ADDR listens there instead of 127.0.0.1
// with a warning, and the Host check then takes ADDR:PORT.
#include "card_image.h"
#include "run_tool.h"
#include "web_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

struct kvweb_start : ::testing::Test {
    temp_dir dir, tools;
    void SetUp() override { ASSERT_TRUE(cardimg::write_file(dir.file("demo.mcr"), cardimg::demo())); }

    // A stand-in for xdg-open that records its arguments (one a line, after
    // their count), the descriptors it was given and its blocked signals.
    void record_xdg_open()
    {
        const std::string script = tools.file("xdg-open");
        write_file(script, "#!/bin/sh\n"
                           "{ echo \"$#\"; for a in \"$@\"; do echo \"$a\"; done; } >\"$0.args\"\n"
                           "for fd in /proc/$$/fd/*; do readlink \"$fd\"; done >\"$0.fds\"\n"
                           "grep '^SigBlk:' /proc/self/status >\"$0.signals\"\n"
                           "echo recorded >\"$0.done\"\n");
        ASSERT_EQ(chmod(script.c_str(), 0755), 0);
    }
    // The stand-in ran to its end; generous for a loaded machine.
    bool recorded() const
    {
        for (int i = 0; i < 600 && !file_exists(tools.file("xdg-open.done")); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return file_exists(tools.file("xdg-open.done"));
    }
};

} // namespace

TEST_F(kvweb_start, open_hands_the_address_to_xdg_open_as_one_argument_and_nothing_else_of_kvweb)
{
    record_xdg_open();
    web_server web(dir.path(), {{"--open"}, {"PATH=" + tools.path() + ":/usr/bin:/bin"}, {}});
    ASSERT_TRUE(web.up()) << web.line() << web.err();
    ASSERT_TRUE(recorded()) << web.err();
    EXPECT_EQ(read_file(tools.file("xdg-open.args")), "1\n" + web.line());
    // Its input is /dev/null; it holds none of kvweb's descriptors (a socket
    // left to the browser would keep the port or a connection open as long
    // as the browser runs; the directory's); no signal is blocked in it.
    const std::string fds = read_file(tools.file("xdg-open.fds"));
    EXPECT_THAT(fds, ::testing::StartsWith("/dev/null\n"));
    EXPECT_THAT(fds, Not(HasSubstr("socket:")));
    EXPECT_THAT(fds, Not(HasSubstr(dir.path())));
    EXPECT_EQ(read_file(tools.file("xdg-open.signals")), "SigBlk:\t0000000000000000\n");
    // kvweb's standard output is the address alone.
    auto res = web.client().Get(web.with_token("/api/cards"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(web.stop(), 0);
}

TEST_F(kvweb_start, open_without_xdg_open_says_so_and_keeps_serving)
{
    // The tools folder holds no xdg-open; kvweb itself is started by its path.
    web_server web(dir.path(), {{"--open"}, {"PATH=" + tools.path()}, {}});
    ASSERT_TRUE(web.up()) << web.line() << web.err();
    auto res = web.client().Get(web.with_token("/api/cards"));
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_THAT(res->body, HasSubstr("demo.mcr"));
    EXPECT_THAT(web.err(), HasSubstr("xdg-open is not installed (Debian: xdg-utils)"));
    EXPECT_THAT(web.err(), HasSubstr("open the address above yourself"));
    EXPECT_EQ(web.stop(), 0);
}

TEST_F(kvweb_start, listen_serves_on_the_address_given_with_a_warning_and_takes_it_as_host)
{
    // Another loopback address: nothing leaves the machine.
    web_server web(dir.path(), {{"--listen", "127.0.0.2"}, {}, {}});
    ASSERT_TRUE(web.up()) << web.line() << web.err();
    EXPECT_EQ(web.host(), "127.0.0.2");
    const std::string at = "127.0.0.2:" + std::to_string(web.port());
    EXPECT_THAT(web.err(), HasSubstr("Warning: listening on " + at + ", not on 127.0.0.1 alone: anyone who can "
                                     "reach that address and has the token can read and change the card files"));
    httplib::Client c = web.client();
    const std::string port = std::to_string(web.port());
    const struct {
        std::string host;
        int status;
    } cases[] = {
        {at, 200},
        {"localhost:" + port, 200},
        {"evil.example:" + port, 421},
        {"127.0.0.2", 421},
        {"127.0.0.3:" + port, 421},
    };
    for (const auto &k : cases) {
        auto res = c.Get(web.with_token("/api/cards"), {{"Host", k.host}});
        ASSERT_TRUE(res) << k.host;
        EXPECT_EQ(res->status, k.status) << k.host;
    }
    auto res = c.Get("/api/cards");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 403) << "the token is needed all the same";
    // It listens there alone, not on 127.0.0.1 as well.
    httplib::Client loopback("127.0.0.1", web.port());
    EXPECT_FALSE(loopback.Get(web.with_token("/api/cards")));
    EXPECT_EQ(web.stop(), 0);
}

TEST_F(kvweb_start, without_listen_another_address_is_neither_listened_on_nor_taken_as_host)
{
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    EXPECT_THAT(web.err(), Not(HasSubstr("Warning")));
    auto res = web.client().Get(web.with_token("/api/cards"), {{"Host", "127.0.0.2:" + std::to_string(web.port())}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 421);
    httplib::Client other("127.0.0.2", web.port());
    EXPECT_FALSE(other.Get(web.with_token("/api/cards")));
}

TEST_F(kvweb_start, listen_takes_a_numeric_address_only)
{
    for (const char *bad : {"localhost", "example.com", "127.0.0.256", "", "1.2.3"}) {
        tool_invocation inv;
        inv.argv = {std::string(KORVANE_WEB_DIR) + "/kvweb", "--listen", bad, dir.path()};
        tool_result r = run_tool(inv);
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_THAT(r.err, HasSubstr("is no value of --listen (an IPv4 or IPv6 address)")) << bad;
    }
}

// kvweb's end of a connection, found among its descriptors by the client's
// port and taken with pidfd_getfd: TCP_NODELAY set on it, so an answer's
// body does not wait for the browser's delayed acknowledgement of its header
// (40 ms an answer on Linux, seen in the benchmark).
TEST_F(kvweb_start, answers_are_sent_at_once_not_held_for_the_browsers_acknowledgement)
{
    web_server web(dir.path());
    ASSERT_TRUE(web.up()) << web.line();
    httplib::Client c = web.client();
    c.set_keep_alive(true);
    auto res = c.Get(web.with_token("/api/cards"));
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 200);
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, web.pid(), 0));
    if (pidfd < 0)
        GTEST_SKIP() << "pidfd_open: " << std::strerror(errno);
    // The server's side of a connection from this process: its peer is one
    // of this process's sockets.
    int checked = 0, refused = 0;
    DIR *fds = opendir(("/proc/" + std::to_string(web.pid()) + "/fd").c_str());
    ASSERT_NE(fds, nullptr);
    while (dirent *e = readdir(fds)) {
        if (e->d_name[0] == '.')
            continue;
        const int fd = static_cast<int>(syscall(SYS_pidfd_getfd, pidfd, std::atoi(e->d_name), 0));
        if (fd < 0) {
            refused = errno == EPERM || errno == ENOSYS ? errno : refused;
            continue;
        }
        sockaddr_in peer{};
        socklen_t size = sizeof peer;
        int listening = 0;
        socklen_t lsize = sizeof listening;
        if (getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &size) == 0 && peer.sin_family == AF_INET &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &lsize) == 0 && !listening) {
            int nodelay = 0;
            socklen_t nsize = sizeof nodelay;
            ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, &nsize), 0);
            EXPECT_NE(nodelay, 0) << "connection from port " << ntohs(peer.sin_port);
            checked++;
        }
        close(fd);
    }
    closedir(fds);
    close(pidfd);
    if (checked == 0 && refused != 0)
        GTEST_SKIP() << "pidfd_getfd: " << std::strerror(refused);
    EXPECT_GE(checked, 1) << "the connection was found among kvweb's descriptors";
}
