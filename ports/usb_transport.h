// A USB device as a card reader back end sees it: bulk transfers out and in,
// each with a timeout. The real one is libusb-1.0 (usb_libusb.cpp); the
// simulated adaptor answers behind the same interface, so everything above
// is tested without the device.
#ifndef KORVANE_PORTS_USB_TRANSPORT_H
#define KORVANE_PORTS_USB_TRANSPORT_H

#include <cstddef>
#include <string>

enum class usb_result {
    ok,
    timeout,   // nothing (or not all of it) moved within the time given
    gone,      // the device is no longer there: unplugged
    stalled,   // the endpoint refused the transfer
    failed,    // anything else; the transport's error() says what
};

class usb_transport {
public:
    virtual ~usb_transport();

    // Sends `n` bytes on the bulk OUT endpoint.
    virtual usb_result bulk_out(const unsigned char *data, std::size_t n, int timeout_ms) = 0;
    // Takes one answer (up to `capacity` bytes, ended by a short packet) from
    // the bulk IN endpoint; `got` is how many came.
    virtual usb_result bulk_in(unsigned char *data, std::size_t capacity, std::size_t &got, int timeout_ms) = 0;

    // After a result other than ok: the library's own words for it, or "".
    virtual std::string error() const { return ""; }
    // Where the device is, for messages: "USB bus 1 port 4".
    virtual std::string where() const = 0;
};

#endif
