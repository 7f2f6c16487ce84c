// The parallel port through Linux ppdev (/dev/parportN): every register
// access is one ioctl on the claimed device.
#ifndef KORVANE_PORTS_PPDEV_H
#define KORVANE_PORTS_PPDEV_H

#include "hw_port.h"

#include <memory>
#include <string>
#include <sys/stat.h>

// The system calls that ppdev needs, so that tests can stand in for a port.
// Each returns what the system call returns and sets errno as it does.
struct ppdev_system {
    virtual ~ppdev_system();
    virtual int open(const char *path, int flags) = 0;
    virtual int ioctl(int fd, unsigned long request, void *arg) = 0;
    virtual int close(int fd) = 0;
    virtual int stat(const char *path, struct stat *st) = 0; // only for the error sentences
};
ppdev_system &ppdev_real_system();

// The device that serves the port at I/O base `lpt_base`: the parportN
// whose <proc_dir>/parportN/base-addr starts with that base; where none
// does, parport0, 1, 2 for 0x378, 0x278, 0x3BC. "" and a sentence in
// `error` for any other base.
std::string ppdev_device_for_base(int lpt_base, std::string &error,
                                  const std::string &proc_dir = "/proc/sys/dev/parport",
                                  const std::string &dev_dir = "/dev");

// The device of the port that the kernel drives at I/O base `lpt_base`: the
// parportN whose <proc_dir>/parportN/base-addr starts with that base, or ""
// when no port has it (no guess).
std::string ppdev_device_with_base(int lpt_base, const std::string &proc_dir = "/proc/sys/dev/parport",
                                   const std::string &dev_dir = "/dev");

// Takes the open ppdev device `fd` for this program alone (PPEXCL, PPCLAIM)
// in compatibility mode with the data lines driven. nullptr when that
// worked; otherwise what failed ("claim", ...), with its errno in `err`, and
// nothing left claimed (the device stays open).
const char *ppdev_claim(int fd, ppdev_system &sys, int &err);

// "" for a controller port that ppdev can serve; for port 2, the sentence
// why not: its ACK is read from the control register, and ppdev's PPRCONTROL
// gives the kernel's copy of the value last written, not the pins, so every
// acknowledge wait would end at once whatever the card does.
std::string ppdev_refuse_con_port(int con_port);

// For a run that must give up its rights before it reads the settings:
// opens (and claims nothing on) the devices that serve the three parallel
// port bases, as ppdev_device_for_base names them. ppdev_open then takes
// the one it is asked for instead of opening it again, and closes the others.
void ppdev_prepare(ppdev_system &sys = ppdev_real_system(), const std::string &proc_dir = "/proc/sys/dev/parport",
                   const std::string &dev_dir = "/dev");

// Opens `device` exclusively, claims it in compatibility mode with the data
// lines driven, and leaves the bus released (data 0xFF, port 8's lines at 1,
// the port's own control bits as found) when the port is destroyed (or the
// process ends). Addresses lpt_base,
// lpt_base + 1 and lpt_base + 2 name the data, status and control
// registers; writes elsewhere (and to status) are dropped, reads elsewhere
// give 0xFF. nullptr and one sentence in `error` on failure; the device is
// then closed and not claimed. `sys` must outlive the port.
std::unique_ptr<korv_hw_port> ppdev_open(const std::string &device, int lpt_base, std::string &error,
                                         ppdev_system &sys = ppdev_real_system());

#endif
