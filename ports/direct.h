// The parallel port through x86 port instructions after ioperm (root only).
#ifndef KORVANE_PORTS_DIRECT_H
#define KORVANE_PORTS_DIRECT_H

#include "hw_port.h"

#include <cstddef>
#include <memory>
#include <string>
#include <sys/types.h>

// What direct access needs from the system, so that tests can stand in for it.
// Each returns what the call returns and sets errno as it does.
struct direct_system {
    virtual ~direct_system() = default;
    virtual bool available() = 0; // port instructions exist on this machine (x86)
    virtual int ioperm(unsigned long from, unsigned long count, int on) = 0;
    virtual void outb(unsigned char value, unsigned short port) = 0;
    virtual unsigned char inb(unsigned short port) = 0;
    virtual const char *getenv(const char *name) = 0;
    virtual int getresuid(uid_t *real, uid_t *effective, uid_t *saved) = 0;
    virtual int getresgid(gid_t *real, gid_t *effective, gid_t *saved) = 0;
    virtual int setgroups(std::size_t count, const gid_t *groups) = 0;
    virtual int setresgid(gid_t real, gid_t effective, gid_t saved) = 0;
    virtual int setresuid(uid_t real, uid_t effective, uid_t saved) = 0;

    // Bases (0x378, 0x278, 0x3BC) whose registers direct_prepare opened before
    // the rights were given up; ioperm cannot be asked again after that.
    unsigned prepared = 0;
};
direct_system &direct_real_system();

// Gives up the rights of a process that runs with more than its user's:
// set-uid (real and effective user differ), set-gid, or started through sudo
// (user 0 with SUDO_UID and SUDO_GID set). Checks that the rights are gone
// and cannot be taken back. True when there was nothing to give up or all is
// given up; false and a sentence in `error` otherwise (the caller must stop).
bool direct_drop_rights(std::string &error, direct_system &sys = direct_real_system());

// For a program that must gain port access before it gives up its rights
// and reads any file or argument: opens the registers of all three parallel
// port bases that ioperm grants (direct_open then keeps the chosen one).
void direct_prepare(direct_system &sys = direct_real_system());

// ioperm on lpt_base .. lpt_base + 2 (unless direct_prepare already opened
// them), then direct_drop_rights; the bus is left released (data 0xFF,
// port 8's lines at 1, the port's own control bits as found) when the port
// is destroyed or the process ends. nullptr and a
// sentence in `error` on failure; no port access is left granted then.
std::unique_ptr<korv_hw_port> direct_open(int lpt_base, std::string &error,
                                          direct_system &sys = direct_real_system());

#endif
