// The rights of a run that holds more than its user: set-uid (real and
// effective user differ), set-gid, or started through sudo (user 0 with
// SUDO_UID and SUDO_GID set), and capabilities (file capabilities, or
// inherited ambient ones) held by a user who is not root. The start-up gives
// them up, whatever the back end, before it reads a file, an argument or a
// device that a user can name; a root login keeps root's rights.
#ifndef KORVANE_TOOLKIT_RIGHTS_H
#define KORVANE_TOOLKIT_RIGHTS_H

#include <cstddef>
#include <string>
#include <sys/types.h>

// What giving up rights needs from the system, so that tests can stand in
// for it. Each returns what the call returns and sets errno as it does.
struct rights_system {
    virtual ~rights_system();
    virtual const char *getenv(const char *name) = 0;
    virtual int getresuid(uid_t *real, uid_t *effective, uid_t *saved) = 0;
    virtual int getresgid(gid_t *real, gid_t *effective, gid_t *saved) = 0;
    virtual int setgroups(std::size_t count, const gid_t *groups) = 0;
    virtual int setresgid(gid_t real, gid_t effective, gid_t saved) = 0;
    virtual int setresuid(uid_t real, uid_t effective, uid_t saved) = 0;
    // The login name of `uid` in the password database; nullptr for none.
    virtual const char *user_name(uid_t uid) = 0;
    virtual int initgroups(const char *user, gid_t group) = 0;
    // Every capability given up: effective, permitted, inheritable and
    // ambient, and none kept across a change of user (PR_SET_KEEPCAPS off).
    virtual int drop_capabilities() = 0;
    // True while any capability is held (effective, permitted, inheritable
    // or ambient).
    virtual bool holds_capabilities() = 0;
};
rights_system &real_rights_system();

// Goes back to the user (and group) who started the run, and checks that
// the rights are gone and cannot be taken back. True when there was nothing
// to give up or all is given up; false and a sentence in `error` otherwise
// (the tool must stop without touching anything).
bool give_up_rights(std::string &error, rights_system &sys = real_rights_system());

// Descriptors 0, 1 and 2 open, on /dev/null where they were closed, so that
// no file the program opens later (a card image, the port, a scratch file)
// is taken for standard input, output or error and gets the program's text.
// Runs on its own before main (and again at no cost from the doorway); a
// process whose descriptors cannot be made safe ends at once, status 127.
void hold_standard_descriptors();

// The first steps of every program, before anything is read or named:
// descriptors 0 to 2 held, and SIGXFSZ ignored, so that a write beyond the
// file size limit fails with EFBIG and goes the ordinary failure path (a
// message, the port put back, the scratch file removed) instead of killing
// the process mid-write.
void start_process_safely();

#endif
