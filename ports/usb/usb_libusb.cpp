// libusb-1.0 behind the USB transport: the one file that knows it.
#include "usb_libusb.h"

#include "ps3mca.h"
#include "ps3mca_protocol.h"

#include <libusb.h>

#include <cstdio>

// Finds the PS3 Memory Card Adaptor on the USB bus, takes its interface over from a kernel driver
// if need be, and moves bulk data to and from it. usb_open_ps3mca does the search and the claim,
// undoing its steps when one fails, and hands the libusb context and device handle to a
// libusb_transport, which owns them until its destructor. Transfers turn libusb codes into a
// usb_result for the caller to act on and into words for messages.
const char *const PS3MCA_UDEV_RULE = KORVANE_UDEV_RULE_PATH;

namespace {

// "1-4" or "3-1.2": the bus and the chain of ports, as the kernel names it.
std::string place_of(libusb_device *dev)
{
    uint8_t ports[8];
    // A negative count (an error) or 0 (a root hub) skips the loop and leaves the bus number
    // alone. Bus 3 with ports 1 and 2 gives "3-1.2".
    int n = libusb_get_port_numbers(dev, ports, sizeof ports);
    std::string text = std::to_string(libusb_get_bus_number(dev));
    for (int i = 0; i < n; i++)
        text += (i == 0 ? "-" : ".") + std::to_string(ports[i]);
    return text;
}

class libusb_transport final : public usb_transport {
public:
    libusb_transport(libusb_context *ctx, libusb_device_handle *h, std::string place, bool reattach)
        : ctx_(ctx), h_(h), place_(std::move(place)), reattach_(reattach)
    {
    }
    // The order matters: the kernel driver can bind again only once the interface is released, and
    // the handle has to be closed before its context ends.
    ~libusb_transport() override
    {
        libusb_release_interface(h_, ps3mca::INTERFACE);
        if (reattach_)
            libusb_attach_kernel_driver(h_, ps3mca::INTERFACE);
        libusb_close(h_);
        libusb_exit(ctx_);
    }
    // A copy would release and close the same handle a second time.
    libusb_transport(const libusb_transport &) = delete;
    libusb_transport &operator=(const libusb_transport &) = delete;

    usb_result bulk_out(const unsigned char *data, std::size_t n, int timeout_ms) override
    {
        int done = 0;
        // libusb takes one non-const pointer for both directions but only reads it on an OUT
        // endpoint, hence the cast. A timeout of 0 means to wait without limit.
        int r = libusb_bulk_transfer(h_, ps3mca::ENDPOINT_OUT, const_cast<unsigned char *>(data),
                                     static_cast<int>(n), &done, static_cast<unsigned>(timeout_ms));
        // A transfer that ends without an error but short still counts as a timeout, so ok means
        // that all `n` bytes went out.
        if (r == 0 && static_cast<std::size_t>(done) != n)
            r = LIBUSB_ERROR_TIMEOUT;
        return note(r);
    }
    usb_result bulk_in(unsigned char *data, std::size_t capacity, std::size_t &got, int timeout_ms) override
    {
        int done = 0;
        int r = libusb_bulk_transfer(h_, ps3mca::ENDPOINT_IN, data, static_cast<int>(capacity), &done,
                                     static_cast<unsigned>(timeout_ms));
        // Set whatever the result, as libusb can report bytes that arrived before a timeout. A
        // short answer is no error here; the caller judges `got`.
        got = done > 0 ? static_cast<std::size_t>(done) : 0;
        return note(r);
    }
    std::string error() const override { return error_; }
    std::string where() const override { return "USB " + place_; }

private:
    // Each transfer ends here, so error() tells of the latest one and is empty after a success.
    usb_result note(int r)
    {
        error_ = r == 0 ? "" : usb_error_words(r);
        return usb_result_of(r);
    }

    libusb_context *ctx_;
    libusb_device_handle *h_;
    std::string place_;
    bool reattach_;
    std::string error_;
};

} // namespace

usb_result usb_result_of(int code)
{
    switch (code) {
    case LIBUSB_SUCCESS: return usb_result::ok;
    case LIBUSB_ERROR_TIMEOUT: return usb_result::timeout;
    case LIBUSB_ERROR_NO_DEVICE: return usb_result::gone;
    case LIBUSB_ERROR_PIPE: return usb_result::stalled;
    // Codes such as busy or access denied share `failed`; usb_error_words keeps them apart for the
    // reader of the message.
    default: return usb_result::failed;
    }
}

std::string usb_error_words(int code)
{
    switch (code) {
    case LIBUSB_ERROR_IO: return "input/output error";
    case LIBUSB_ERROR_INVALID_PARAM: return "invalid parameter";
    case LIBUSB_ERROR_ACCESS: return "permission denied";
    case LIBUSB_ERROR_NO_DEVICE: return "the device is gone";
    case LIBUSB_ERROR_NOT_FOUND: return "no such device or interface";
    case LIBUSB_ERROR_BUSY: return "in use by another program";
    case LIBUSB_ERROR_TIMEOUT: return "timed out";
    case LIBUSB_ERROR_OVERFLOW: return "the device sent more than was asked for";
    case LIBUSB_ERROR_PIPE: return "the endpoint stalled";
    case LIBUSB_ERROR_INTERRUPTED: return "interrupted";
    case LIBUSB_ERROR_NO_MEM: return "out of memory";
    case LIBUSB_ERROR_NOT_SUPPORTED: return "not supported on this system";
    default: return "libusb error " + std::to_string(code);
    }
}

// On success the transport owns context and handle, and `error` is left as it was. `where` must
// match the text of place_of exactly.
std::unique_ptr<usb_transport> usb_open_ps3mca(const std::string &where, std::string &error)
{
    libusb_context *ctx = nullptr;
    int r = libusb_init(&ctx);
    if (r != 0) {
        error = "Cannot use USB: " + usb_error_words(r) + ".";
        return nullptr;
    }
    libusb_device **list = nullptr;
    ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device *found = nullptr;
    std::string others; // the places of adaptors that were not asked for
    // If listing failed, `n` is negative: the loop does not run and the list is not freed. The
    // code is reported below.
    for (ssize_t i = 0; i < n; i++) {
        libusb_device_descriptor d{};
        if (libusb_get_device_descriptor(list[i], &d) != 0 || d.idVendor != ps3mca::VENDOR ||
            d.idProduct != ps3mca::PRODUCT)
            continue;
        std::string place = place_of(list[i]);
        // The extra reference keeps the chosen device alive when the list is freed, which drops
        // one reference from each entry. With an empty `where` the first adaptor wins.
        if (!found && (where.empty() || where == place))
            found = libusb_ref_device(list[i]);
        else
            others += (others.empty() ? "" : ", ") + place;
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    // `others` is used only here. With "1-4, 3-1.2" the hint suggests ps3mca:1-4; with a single
    // place there is no comma and substr takes it whole.
    if (!found) {
        libusb_exit(ctx);
        if (n < 0)
            error = "Cannot list the USB devices: " + usb_error_words(static_cast<int>(n)) + ".";
        else if (where.empty())
            error = "No PS3 Memory Card Adaptor (USB 054C:02EA) is plugged in; plug it in (lsusb lists it as "
                    "054c:02ea) and run again.";
        else
            error = "No PS3 Memory Card Adaptor is at USB " + where +
                    (others.empty() ? std::string("; plug it in and run again.")
                                    : "; there is one at USB " + others + ": give ps3mca:" +
                                          others.substr(0, others.find(',')) + ", or leave the place out.");
        return nullptr;
    }
    const std::string place = place_of(found);
    libusb_device_handle *h = nullptr;
    r = libusb_open(found, &h);
    // An open handle holds its own reference, so the one taken in the search is given back whether
    // the open worked or not.
    libusb_unref_device(found);
    if (r != 0) {
        libusb_exit(ctx);
        error = "Cannot open the PS3 Memory Card Adaptor on USB " + place + ": " + usb_error_words(r) +
                (r == LIBUSB_ERROR_ACCESS
                     ? std::string(". A logged-in user needs the udev rule for 054c:02ea (TAG+=\"uaccess\"): "
                                   "install korvane's package, or copy udev/60-korvane.rules to ") +
                           PS3MCA_UDEV_RULE +
                           " and run 'sudo udevadm control --reload', then unplug the adaptor and plug it in "
                           "again."
                     : std::string("."));
        return nullptr;
    }
    bool reattach = false;
    // Only 1 means that a driver is bound; 0 is none and a negative value an error, such as a
    // system without this feature. A failed detach is not reported here: the claim below decides.
    if (libusb_kernel_driver_active(h, ps3mca::INTERFACE) == 1) {
        r = libusb_detach_kernel_driver(h, ps3mca::INTERFACE);
        reattach = r == 0;
    }
    r = libusb_claim_interface(h, ps3mca::INTERFACE);
    if (r != 0) {
        // Gives the interface back only if it was taken from a driver above, and does so while the
        // handle is still open.
        if (reattach)
            libusb_attach_kernel_driver(h, ps3mca::INTERFACE);
        libusb_close(h);
        libusb_exit(ctx);
        error = "Cannot claim the PS3 Memory Card Adaptor on USB " + place + ": " + usb_error_words(r) +
                (r == LIBUSB_ERROR_BUSY ? std::string(". Close the program that uses it and run again.")
                                        : std::string("."));
        return nullptr;
    }
    return std::unique_ptr<usb_transport>(new libusb_transport(ctx, h, place, reattach));
}

