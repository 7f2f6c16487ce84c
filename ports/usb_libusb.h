// The USB transport through libusb-1.0, for the PS3 Memory Card Adaptor.
#ifndef KORVANE_PORTS_USB_LIBUSB_H
#define KORVANE_PORTS_USB_LIBUSB_H

#include "usb_transport.h"

#include <memory>
#include <string>

// Where the install puts the udev rule that lets a logged-in user reach the
// adaptor, for the prefix the build is configured with (the package's build:
// /usr/lib/udev/rules.d/60-korvane.rules).
extern const char *const PS3MCA_UDEV_RULE;

// libusb's error code as a result and in words.
usb_result usb_result_of(int libusb_code);
std::string usb_error_words(int libusb_code);

// Opens the adaptor (054C:02EA) at `where` ("BUS-PORT", e.g. "1-4" or
// "3-1.2"; "" the first one found), detaches a kernel driver that holds its
// interface and claims it. nullptr and a sentence in `error` (no adaptor,
// no permission and the udev rule to install, busy, ...) on failure.
std::unique_ptr<usb_transport> usb_open_ps3mca(const std::string &where, std::string &error);

#endif
