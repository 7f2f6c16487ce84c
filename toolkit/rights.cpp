#include "rights.h"

#include "whole_number.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

rights_system::~rights_system() = default; // out of line: the virtual table in this one file

namespace {

struct real_system final : rights_system {
    const char *getenv(const char *name) override { return std::getenv(name); }
    int getresuid(uid_t *r, uid_t *e, uid_t *s) override { return ::getresuid(r, e, s); }
    int getresgid(gid_t *r, gid_t *e, gid_t *s) override { return ::getresgid(r, e, s); }
    int setgroups(std::size_t count, const gid_t *groups) override { return ::setgroups(count, groups); }
    int setresgid(gid_t r, gid_t e, gid_t s) override { return ::setresgid(r, e, s); }
    int setresuid(uid_t r, uid_t e, uid_t s) override { return ::setresuid(r, e, s); }
    const char *user_name(uid_t uid) override
    {
        const passwd *entry = getpwuid(uid);
        return entry ? entry->pw_name : nullptr;
    }
    int initgroups(const char *user, gid_t group) override { return ::initgroups(user, group); }
    int drop_capabilities() override
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capset, &header, none) != 0)
            return -1;
        // Ambient capabilities need a kernel of 4.3 or later: none before.
        if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL)
            return -1;
        return prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0);
    }
    bool holds_capabilities() override
    {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct held[_LINUX_CAPABILITY_U32S_3] = {};
        if (syscall(SYS_capget, &header, held) != 0)
            return true; // unknown: counted as held
        for (const auto &word : held)
            if (word.effective || word.permitted || word.inheritable)
                return true;
        for (int cap = 0; cap <= CAP_LAST_CAP; cap++)
            if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_IS_SET, cap, 0, 0) == 1)
                return true;
        return false;
    }
};

// A whole decimal id as sudo writes it; (uid_t)-1 means "unchanged" to the
// set*id calls, so it is no id.
bool parse_id(const char *text, long long &id)
{
    return text && whole_number(text, 0, 0xFFFFFFFE, id);
}

// Before main and before any static object of the program opens a file.
[[gnu::constructor]] void hold_descriptors_before_main() { hold_standard_descriptors(); }

bool drop_all_capabilities(rights_system &sys, std::string &error)
{
    const bool refused = sys.drop_capabilities() != 0;
    if (refused || sys.holds_capabilities()) {
        error = std::string("Cannot give up the capabilities this program was given") +
                (refused ? std::string(" (") + std::strerror(errno) + ")" : std::string(": they are still held")) +
                "; stopping rather than going on with them. Remove them (setcap -r) and use the device's group.";
        return false;
    }
    return true;
}

} // namespace

void hold_standard_descriptors()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor is `fd` itself.
        int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null != fd) {
            if (null >= 0)
                close(null);
            _exit(127);
        }
    }
}

void start_process_safely()
{
    hold_standard_descriptors();
    signal(SIGXFSZ, SIG_IGN);
}

rights_system &real_rights_system()
{
    static real_system system;
    return system;
}

bool give_up_rights(std::string &error, rights_system &sys)
{
    uid_t ruid, euid, suid;
    gid_t rgid, egid, sgid;
    if (sys.getresuid(&ruid, &euid, &suid) != 0 || sys.getresgid(&rgid, &egid, &sgid) != 0) {
        error = std::string("Cannot learn the user of this process: ") + std::strerror(errno) + ".";
        return false;
    }
    uid_t to_uid = ruid;
    gid_t to_gid = rgid;
    bool set_groups = false;
    const char *sudo_uid = sys.getenv("SUDO_UID");
    const char *sudo_gid = sys.getenv("SUDO_GID");
    if (ruid == 0 && euid == 0 && (sudo_uid || sudo_gid)) {
        long long uid, gid;
        if (!parse_id(sudo_uid, uid) || !parse_id(sudo_gid, gid)) {
            error = "Started through sudo, but SUDO_UID and SUDO_GID do not name a user and group; "
                    "refusing to keep root rights. Run the tool as root without sudo's variables, or through sudo.";
            return false;
        }
        to_uid = static_cast<uid_t>(uid);
        to_gid = static_cast<gid_t>(gid);
        set_groups = true; // sudo left root's supplementary groups
    }
    bool more_rights = euid != to_uid || suid != to_uid || egid != to_gid || sgid != to_gid || ruid != to_uid ||
                       rgid != to_gid;
    // A user who is not root holds no capability either (a file capability
    // such as cap_sys_rawio has done its part by now: the direct back end's
    // ioperm ran before this).
    if (!more_rights)
        return to_uid == 0 || drop_all_capabilities(sys, error);
    const bool root = euid == 0 || suid == 0;
    const std::string going_on = root ? "as root" : "with them";
    // Groups first: once the user is dropped, the groups can no longer
    // change. Under sudo the user's own groups (a card or reader may be
    // reachable through one, e.g. dialout), or the one group of an id the
    // password database does not know.
    const char *name = set_groups ? sys.user_name(to_uid) : nullptr;
    bool groups_set = !set_groups || (name ? sys.initgroups(name, to_gid) == 0 : sys.setgroups(1, &to_gid) == 0);
    if (!groups_set || sys.setresgid(to_gid, to_gid, to_gid) != 0 || sys.setresuid(to_uid, to_uid, to_uid) != 0) {
        error = std::string(root ? "Cannot give up root rights: " : "Cannot give up the set-gid group's rights: ") +
                std::strerror(errno) + ". Stopping rather than going on " + going_on + ".";
        return false;
    }
    bool dropped = sys.getresuid(&ruid, &euid, &suid) == 0 && sys.getresgid(&rgid, &egid, &sgid) == 0 &&
                   ruid == to_uid && euid == to_uid && suid == to_uid && rgid == to_gid && egid == to_gid &&
                   sgid == to_gid;
    // Root must be out of reach for good.
    if (dropped && to_uid != 0 && sys.setresuid(static_cast<uid_t>(-1), 0, static_cast<uid_t>(-1)) == 0)
        dropped = false;
    if (!dropped) {
        error = std::string(root ? "Root rights are" : "The set-gid group's rights are") +
                " still held after giving them up; stopping rather than going on " + going_on + ".";
        return false;
    }
    return to_uid == 0 || drop_all_capabilities(sys, error);
}
