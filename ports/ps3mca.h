// The PlayStation 3 Memory Card Adaptor (USB 054C:02EA): a frame back end.
// The adaptor passes bytes straight through to the card's bus, so each
// frame is checked here as the library checks a frame on the parallel port:
// the card's acknowledge bytes, the frame number it confirms, the checksum
// and the end status. See ps3mca_protocol.h for what goes over USB.
#ifndef KORVANE_PORTS_PS3MCA_H
#define KORVANE_PORTS_PS3MCA_H

#include "frame_card.h"
#include "link.h"
#include "usb_transport.h"

#include <memory>
#include <string>

class ps3mca_card final : public frame_card {
public:
    ps3mca_card(std::unique_ptr<usb_transport> usb, int timeout_ms);

    frame_end read_frame(int frame, unsigned char *data) override;
    frame_end write_frame(int frame, const unsigned char *data) override;
    std::string fault() const override { return fault_; }
    // "the PS3 Memory Card Adaptor on USB 1-4"
    std::string describe() const;

    // Asks the adaptor which card is in (AA 40); false and a sentence in
    // `error` unless it is a PS1 card.
    bool check_card(std::string &error);

private:
    // One request and its answer of `want` bytes; false with fault_ set
    // when a transfer fails or the answer comes short.
    bool exchange(const unsigned char *request, std::size_t n, unsigned char *answer, std::size_t want,
                  const char *what, int frame);
    // The answer's first two bytes (55 5A); false with fault_ set.
    bool passed(const unsigned char *answer, const char *what, int frame);
    std::string who() const;

    std::unique_ptr<usb_transport> usb_;
    int timeout_ms_;
    std::string fault_;
};

// Starts the card behind an opened adaptor: checks that a PS1 card is in.
// nullptr and a sentence in `error` when not.
std::unique_ptr<ps3mca_card> ps3mca_start(std::unique_ptr<usb_transport> usb, int timeout_ms, std::string &error);

// The link of an adaptor that started, for the tools: the echo names it.
std::unique_ptr<card_link> ps3mca_link(std::unique_ptr<ps3mca_card> adaptor);

// "[BUS-PORT][,timeout=MS]", the text behind ps3mca:.
struct ps3mca_settings {
    std::string where; // "" the first adaptor found, or "BUS-PORT" (e.g. "1-4", "3-1.2")
    int timeout_ms = 1000;
};
bool ps3mca_option(ps3mca_settings &s, const std::string &name, const std::string &value, bool &known,
                   std::string &error);
bool ps3mca_parse(const std::string &argument, ps3mca_settings &s, std::string &error);

// The real adaptor through libusb-1.0 (usb_libusb.cpp): finds it, detaches
// a kernel driver that holds it, claims its interface and checks the card.
std::unique_ptr<ps3mca_card> ps3mca_open(const std::string &argument, std::string &error);

#endif
