/*
 * Starts programs under test in a forked child and hands back what they printed and how they
 * ended. A tool_invocation is first turned into a path, an argument array and an environment, all
 * before the fork; the child then sets itself up and calls execve, while the parent reads output
 * until end of file or a deadline and collects the child last. One runner uses three pipes, the
 * other a pseudo-terminal that can answer a prompt. The remaining helpers prepare invocations,
 * temporary directories and files, and reduce output to comparable text.
 */
#include "run_tool.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <regex>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace {

std::string name_of(const std::string &entry) { return entry.substr(0, entry.find('=')); }

// An inherited KORVANE_PORT is always dropped, so the child sees one only when the additions name
// it. Other inherited entries give way to an addition of the same name: with HOME=/a inherited and
// HOME=/b added, only HOME=/b is passed on.
std::vector<std::string> child_environment(const std::vector<std::string> &additions)
{
    std::vector<std::string> env;
    for (char **e = environ; *e; e++) {
        std::string entry = *e;
        std::string name = name_of(entry);
        bool replaced = name == "KORVANE_PORT";
        for (const auto &a : additions)
            replaced = replaced || name_of(a) == name;
        if (!replaced)
            env.push_back(entry);
    }
    env.insert(env.end(), additions.begin(), additions.end());
    return env;
}

// The pointers lead into the given strings, so that vector must outlive the result and stay
// unchanged until execve. The closing null is the end mark execve needs.
std::vector<char *> pointers(std::vector<std::string> &strings)
{
    std::vector<char *> p;
    for (auto &s : strings)
        p.push_back(&s[0]);
    p.push_back(nullptr);
    return p;
}

// The monotonic clock keeps a deadline right when the system time is changed during a test.
double now()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

} // namespace

// Ignored signals and the blocked mask survive execve, so without this the program would start
// with whatever the test had set.
void default_signals_for_child()
{
    for (int sig = 1; sig < NSIG; sig++)
        signal(sig, SIG_DFL); // refused for SIGKILL and SIGSTOP, which are never ignored
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {

// The program `inv` starts, as a path; throws when there is none, or when a
// test labelled unit would start one.
std::string program_of(const tool_invocation &inv)
{
    if (inv.argv.empty())
        throw std::invalid_argument("run_tool: no program");
    // ctest labels the test program's own checks "unit"; what starts a
    // program is an end-to-end test, and its suite is listed wrongly.
    if (const char *label = std::getenv("KORVANE_TEST_LABEL"); label && std::string(label) == "unit")
        throw std::logic_error("run_tool: a test labelled unit starts " + inv.argv[0] +
                               "; take its suite out of UNIT_SUITES in tests/CMakeLists.txt");
    // A bare name is looked up in KORVANE_BIN_DIR, not in PATH; a name with a slash is kept, and
    // if relative it is resolved after the child's chdir. argv[0] itself stays as the test gave
    // it.
    std::string program = inv.argv[0];
    if (program.find('/') == std::string::npos)
        program = std::string(KORVANE_BIN_DIR) + "/" + program;
    return program;
}

// Follows the shell's convention: a program killed by SIGKILL, signal 9, gives 137, which can't be
// told from a plain exit with 137.
int exit_status(int wstatus)
{
    if (WIFEXITED(wstatus))
        return WEXITSTATUS(wstatus);
    return WIFSIGNALED(wstatus) ? 128 + WTERMSIG(wstatus) : -1;
}

} // namespace

tool_result run_tool(const tool_invocation &inv)
{
    std::string program = program_of(inv);
    std::vector<std::string> args = inv.argv;
    std::vector<std::string> env = child_environment(inv.env);
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);

    // A child that stops reading its input must not kill the test with
    // SIGPIPE. Ignored only for this call: a test that forks later (the
    // signal tests of the port back end) must find SIGPIPE as it was.
    struct sigpipe_ignored {
        // The initializer does the ignoring and the destructor restores the handler, also when a
        // later step throws.
        void (*before)(int) = signal(SIGPIPE, SIG_IGN);
        ~sigpipe_ignored() { signal(SIGPIPE, before); }
    } ignored;

    int in_pipe[2], out_pipe[2], err_pipe[2];
    // dup2 copies lose the close-on-exec flag, so the program keeps only descriptors 0 to 2. If it
    // inherited the write end of its own input, it would never see end of file there.
    if (pipe2(in_pipe, O_CLOEXEC) || pipe2(out_pipe, O_CLOEXEC) || pipe2(err_pipe, O_CLOEXEC))
        throw std::runtime_error("run_tool: pipe failed");

    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("run_tool: fork failed");
    if (pid == 0) {
        // Must come before SIGXFSZ is ignored below, or it would undo that.
        default_signals_for_child();
        dup2(in_pipe[0], 0);
        dup2(out_pipe[1], 1);
        dup2(err_pipe[1], 2);
        // There is no O_CREAT, so the file must exist. It is opened before the change of user and
        // directory, hence with the test's rights and relative to the test's directory.
        if (!inv.stdout_file.empty()) {
            int out = open(inv.stdout_file.c_str(), O_WRONLY | O_CLOEXEC);
            if (out < 0 || dup2(out, 1) < 0)
                _exit(126);
        }
        // Runs after the dup2 calls, so a test can start the program with a standard descriptor
        // missing.
        for (int fd : inv.closed)
            close(fd);
        // Setup failures have their own codes: 125 for the user, 126 for other steps, 127 when
        // execve fails. The chdir follows the change of user, so that user must be able to enter
        // the directory.
        if (inv.as_user >= 0 && !become_user(inv.as_user))
            _exit(125);
        if (!inv.dir.empty() && chdir(inv.dir.c_str()) != 0)
            _exit(126);
        if (inv.file_size_limit > 0) {
            // By default a write past the limit kills the program with SIGXFSZ; when the signal is
            // ignored, the write fails with EFBIG instead.
            if (!inv.size_signal_left)
                signal(SIGXFSZ, SIG_IGN);
            rlimit limit{static_cast<rlim_t>(inv.file_size_limit), static_cast<rlim_t>(inv.file_size_limit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0)
                _exit(126);
        }
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    if (inv.on_start)
        inv.on_start(pid);
    // The stop is waited for beside the reading of the program's output. The
    // end is only looked at (WNOWAIT): it is collected below.
    tool_result result;
    std::thread stop_waiter;
    if (inv.on_stop) {
        stop_waiter = std::thread([&inv, &result, pid] {
            siginfo_t info{};
            // WEXITED lets the thread finish when the program ends without ever stopping. Only the
            // first stop is handled.
            while (waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) < 0 && errno == EINTR) {
            }
            if (info.si_pid == pid && info.si_code == CLD_STOPPED) {
                result.stopped = true;
                inv.on_stop(pid);
                // The program stays stopped while on_stop runs and goes on only after it returns.
                kill(pid, SIGCONT);
            }
        });
    }
    // The parent must drop its copies of the child's ends, or its own open write ends would keep
    // the reads below from reaching end of file.
    close(in_pipe[0]);
    close(out_pipe[1]);
    close(err_pipe[1]);

    int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
    size_t written = 0;
    if (inv.input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    double deadline = now() + inv.timeout_seconds;
    while (out_fd >= 0 || err_fd >= 0) {
        pollfd fds[3];
        nfds_t n = 0;
        if (out_fd >= 0)
            fds[n++] = {out_fd, POLLIN, 0};
        if (err_fd >= 0)
            fds[n++] = {err_fd, POLLIN, 0};
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        double left = deadline - now();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        // The added millisecond rounds up: with 0.0004 seconds left the product is cut to 0, and
        // poll would return at once and spin.
        int ready = poll(fds, n, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno != EINTR)
            break;
        for (nfds_t i = 0; i < n; i++) {
            // Any event counts, so a bare POLLHUP also leads to a read, which then returns 0.
            // After EINTR the fields still hold the zeros set above.
            if (!fds[i].revents)
                continue;
            int fd = fds[i].fd;
            if (fd == in_fd) {
                ssize_t w = write(fd, inv.input.data() + written, inv.input.size() - written);
                if (w > 0)
                    written += static_cast<size_t>(w);
                // A write error, such as EPIPE from a program that stopped reading, ends only the
                // input; output is still collected.
                if (w < 0 || written == inv.input.size()) {
                    close(in_fd);
                    in_fd = -1;
                }
                continue;
            }
            char buf[4096];
            ssize_t r = read(fd, buf, sizeof buf);
            if (r > 0) {
                (fd == out_fd ? result.out : result.err).append(buf, static_cast<size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                close(fd);
                (fd == out_fd ? out_fd : err_fd) = -1;
            }
        }
    }
    // Input may still be open here; closing it gives end of file to a program still waiting for
    // more, before waitpid waits for it.
    for (int fd : {in_fd, out_fd, err_fd})
        if (fd >= 0)
            close(fd);
    // The join comes before waitpid because the thread needs the child uncollected, and because it
    // writes to the result.
    if (stop_waiter.joinable())
        stop_waiter.join();

    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = exit_status(wstatus);
    return result;
}

// Of the invocation only argv, env, dir and timeout_seconds are used. Standard output and error
// arrive mixed in one text.
terminal_result run_on_terminal(const tool_invocation &inv, const std::string &answer)
{
    std::string program = program_of(inv);
    std::vector<std::string> args = inv.argv;
    std::vector<std::string> env = child_environment(inv.env);
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);
    terminal_result result;
    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
        throw std::runtime_error("run_on_terminal: no pseudo-terminal");
    const std::string slave = ptsname(master);
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("run_on_terminal: fork failed");
    if (pid == 0) {
        default_signals_for_child();
        setsid(); // the terminal opened next becomes the controlling one
        int tty = open(slave.c_str(), O_RDWR);
        if (tty < 0 || (!inv.dir.empty() && chdir(inv.dir.c_str()) != 0))
            _exit(126);
        dup2(tty, 0);
        dup2(tty, 1);
        dup2(tty, 2);
        if (tty > 2)
            close(tty);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    double deadline = now() + inv.timeout_seconds;
    for (;;) {
        double left = deadline - now();
        if (left <= 0) {
            kill(pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        pollfd p = {master, POLLIN, 0};
        int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (ready == 0)
            continue;
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break; // EIO: every descriptor of the terminal's other side is closed
        result.shown.append(buf, static_cast<std::size_t>(n));
        // The whole text so far is searched, so a prompt split over two reads, "[y/" and "N] ", is
        // still found. Only the first prompt is answered.
        if (!result.asked && result.shown.find("[y/N] ") != std::string::npos) {
            result.asked = true;
            if (write(master, answer.data(), answer.size()) != static_cast<ssize_t>(answer.size()))
                break;
        }
    }
    close(master);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    result.status = exit_status(wstatus);
    return result;
}

std::map<std::string, std::string> contents(const temp_dir &dir)
{
    std::map<std::string, std::string> all;
    if (DIR *d = opendir(dir.path().c_str())) {
        while (const dirent *e = readdir(d))
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
                all[e->d_name] = read_file(dir.file(e->d_name));
        closedir(d);
    }
    return all;
}

// The optional last group covers a numbered name, so kvload-backup-12345678-123456-2.mcr also
// becomes kvload-backup-STAMP.mcr.
std::string without_backup_stamps(const std::string &text)
{
    static const std::regex stamp("kvload-backup-[0-9]{8}-[0-9]{6}(-[0-9]+)?\\.mcr");
    return std::regex_replace(text, stamp, "kvload-backup-STAMP.mcr");
}

tool_invocation on_sim(const std::string &program, const std::string &devices, const std::string &dir,
                       const std::vector<std::string> &options)
{
    tool_invocation inv;
    inv.argv = {program};
    inv.argv.insert(inv.argv.end(), options.begin(), options.end());
    inv.env = {"KORVANE_PORT=sim:" + devices};
    inv.dir = dir;
    return inv;
}

// Returns what follows the first blank line after a label: "\nScan delay: 5\n\nDone" gives "Done".
// If no label is followed by a blank line, the output comes back whole behind a marker.
std::string after_echo(const std::string &out)
{
    for (const char *echo_last : {"\nScan delay: ", "\nCard reader: "}) {
        std::size_t at = out.find(echo_last);
        if (at == std::string::npos)
            continue;
        std::size_t end = out.find("\n\n", at + 1);
        if (end != std::string::npos)
            return out.substr(end + 2);
    }
    return "(no echo in)\n" + out;
}

// The groups go first, since giving up root also gives up the right to change them. The user
// number doubles as the group number.
bool become_user(int user)
{
    auto id = static_cast<uid_t>(user);
    auto group = static_cast<gid_t>(user);
    return setgroups(1, &group) == 0 && setresgid(group, group, group) == 0 && setresuid(id, id, id) == 0;
}

std::string program_copy(const std::string &dir, const std::string &name)
{
    std::string path = dir + "/" + name;
    std::filesystem::copy_file(std::string(KORVANE_BIN_DIR) + "/" + name, path,
                               std::filesystem::copy_options::overwrite_existing);
    chmod(path.c_str(), 0755);
    return path;
}

temp_dir::temp_dir()
{
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, hence the writable
    // buffer.
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/korvane-test-XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("temp_dir: mkdtemp failed");
    path_ = buf.data();
}

// Each directory gets its permissions back before the iterator descends into it. Links are skipped
// because chmod would follow them and change their targets.
temp_dir::~temp_dir()
{
    std::error_code ec;
    // Tests may leave entries without permissions behind; give them back first.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (!it->is_symlink(ec))
            chmod(it->path().c_str(), 0700);
    chmod(path_.c_str(), 0700);
    std::filesystem::remove_all(path_, ec);
}

// lstat doesn't follow links, so a dangling link counts as existing.
bool file_exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A file that can't be opened gives an empty string, just like an empty file.
std::string read_file(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Sorted because directory order is unspecified; a directory that can't be opened gives an empty
// list.
std::vector<std::string> directory_entries(const std::string &dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}
