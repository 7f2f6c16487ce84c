// The USB transport when korvane is built without libusb-1.0: the
// adaptor's back end says so.
#include "usb_libusb.h"

usb_result usb_result_of(int code) { return code == 0 ? usb_result::ok : usb_result::failed; }

std::string usb_error_words(int code) { return "libusb error " + std::to_string(code); }

std::unique_ptr<usb_transport> usb_open_ps3mca(const std::string &, std::string &error)
{
    error = "This korvane was built without libusb-1.0, so it cannot reach the PS3 Memory Card Adaptor; install "
            "libusb-1.0-0-dev and build it again.";
    return nullptr;
}
