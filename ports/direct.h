// The parallel port through x86 port instructions after ioperm (root only;
// a set-uid or sudo run gains the access before the start-up gives up root).
#ifndef KORVANE_PORTS_DIRECT_H
#define KORVANE_PORTS_DIRECT_H

#include "hw_port.h"
#include "lpt_bases.h"
#include "ppdev.h"

#include <memory>
#include <string>

// What direct access needs from the system, so that tests can stand in for it.
// Each returns what the call returns and sets errno as it does.
struct direct_system {
    virtual ~direct_system();
    virtual bool available() = 0; // port instructions exist on this machine (x86)
    virtual int ioperm(unsigned long from, unsigned long count, int on) = 0;
    virtual void outb(unsigned char value, unsigned short port) = 0;
    virtual unsigned char inb(unsigned short port) = 0;

    // The ppdev device of the port the kernel drives at `lpt_base`, or ""
    // (ppdev_device_with_base), and the calls to take it.
    virtual std::string ppdev_device(int lpt_base) { return ppdev_device_with_base(lpt_base); }
    virtual ppdev_system &ppdev() { return ppdev_real_system(); }

    // Bases (0x378, 0x278, 0x3BC) whose registers direct_prepare opened before
    // the rights were given up; ioperm cannot be asked again after that.
    unsigned prepared = 0;
    // Their ppdev devices, opened while the rights were there (-1: none).
    int ppdev_fd[LPT_PORTS] = {-1, -1, -1};
};
direct_system &direct_real_system();

// For a program that must gain port access before it gives up its rights
// and reads any file or argument: opens the registers of all three parallel
// port bases that ioperm grants, and the ppdev device of each that has one
// (direct_open then keeps the chosen one).
void direct_prepare(direct_system &sys = direct_real_system());

// ioperm on lpt_base .. lpt_base + 2 (unless direct_prepare already opened
// them). When the kernel drives a port at lpt_base, its /dev/parportN is
// claimed exclusively through ppdev for the run, in compatibility mode: the
// printer driver and other programs keep off the lines, and the kernel puts
// the port in its plain mode (with no such device the firmware's set-up
// stands). The bus is left released (data 0xFF, port 8's lines at 1, the
// port's own control bits as found) when the port is destroyed or the
// process ends. nullptr and a
// sentence in `error` on failure; no port access is left granted then.
std::unique_ptr<korv_hw_port> direct_open(int lpt_base, std::string &error,
                                          direct_system &sys = direct_real_system());

#endif
