/*
 * Answers the adaptor's USB requests from memory and runs their bus bytes through a simulated
 * card. bulk_out() does all the work of a request and leaves the answer, with any fault to apply,
 * in the object; the next bulk_in() delivers it once. ps3mca_sim_open() sorts the options, opens
 * the card and puts this transport under the same start routine the real adaptor's back end
 * provides.
 */
#include "ps3mca_sim.h"

#include "korvane.h"
#include "ps3mca.h"
#include "ps3mca_protocol.h"
#include "reader_sim_options.h"
#include "sim.h"
#include "usb_transport.h"

#include <cstring>
#include <vector>

namespace {

constexpr int LPT_BASE = 0x378; /* the simulated adapter the adaptor's card sits on */
constexpr int CARD_AT = 1;      /* controller port 1, slot A */
constexpr int DELAY = 1;
constexpr std::size_t SHORT_BYTES = 64; /* what comes of an answer cut short: one packet */

struct adaptor_options {
    int type = ps3mca::TYPE_PS1;
    int refuse_at = -1, short_at = -1, timeout_at = -1, unplug_at = -1;
    bool once = false;
};

// The adaptor's own options.
using adaptor_option = own_option<adaptor_options>;
const adaptor_option own_options[] = {
    {"type", &adaptor_options::type, 0, 255, "a byte, 0..255"},
    adaptor_option::frame("refuse-at", &adaptor_options::refuse_at),
    adaptor_option::frame("short-at", &adaptor_options::short_at),
    adaptor_option::frame("timeout-at", &adaptor_options::timeout_at),
    adaptor_option::frame("unplug-at", &adaptor_options::unplug_at),
    {"once", &adaptor_options::once},
};

class adaptor final : public usb_transport {
public:
    // Owns the port, while the library is given a bare pointer to it. The destructor's body takes
    // that pointer back before the member port_ is destroyed.
    adaptor(std::unique_ptr<korv_port> port, const adaptor_options &o) : port_(std::move(port)), o_(o)
    {
        korv_port_install(port_.get());
    }
    ~adaptor() override { korv_port_install(nullptr); }
    adaptor(const adaptor &) = delete;
    adaptor &operator=(const adaptor &) = delete;

    usb_result bulk_out(const unsigned char *data, std::size_t n, int) override
    {
        if (gone_)
            return usb_result::gone;
        // Each request starts afresh: an answer nobody read is dropped, and a stalled request
        // leaves nothing for bulk_in().
        answer_.clear();
        cut_ = false;
        silent_ = false;
        if (n >= 2 && data[0] == ps3mca::REQUEST && data[1] == ps3mca::CMD_CARD_TYPE) {
            answer_ = {ps3mca::ANSWER, static_cast<unsigned char>(o_.type)};
            return usb_result::ok;
        }
        // The length is little-endian and counts the bus bytes after the header: 140 of them are
        // sent as 0x8C 0x00. It must match the transfer exactly.
        if (n < ps3mca::HEADER_BYTES || data[0] != ps3mca::REQUEST || data[1] != ps3mca::CMD_PASS ||
            static_cast<std::size_t>(data[2] | data[3] << 8) != n - ps3mca::HEADER_BYTES) {
            return usb_result::stalled; // no request the adaptor knows
        }
        // A frame command carries its number in bus bytes 4 and 5.
        int frame = n >= ps3mca::HEADER_BYTES + 6 ? data[8] << 8 | data[9] : -1;
        if (frame == o_.unplug_at) {
            gone_ = true;
            return usb_result::gone;
        }
        answer_.assign(data, data + n);
        answer_[0] = ps3mca::ANSWER;
        // A refused request never reaches the card, and returns before the other two faults are
        // tried. With refuse-at=5, short-at=5 and once=1, the first request for frame 5 is refused
        // and the second is cut short.
        if (strikes(o_.refuse_at, frame)) {
            answer_[1] = ps3mca::REFUSED;
            std::fill(answer_.begin() + ps3mca::HEADER_BYTES, answer_.end(), 0xFF);
            return usb_result::ok;
        }
        answer_[1] = ps3mca::PASSED;
        // Straight through to the card: what it sends back with each byte.
        psx_sendinit(LPT_BASE, CARD_AT, DELAY);
        // Runs through every byte whatever the card replies, so the answer is as long as the
        // request.
        for (std::size_t i = ps3mca::HEADER_BYTES; i < n; i++)
            answer_[i] = static_cast<unsigned char>(psx_sendbyte(LPT_BASE, CARD_AT, DELAY, data[i], 0));
        psx_sendclose(LPT_BASE, CARD_AT, DELAY);
        // Decided after the card has had its bytes: a frame write may have taken effect although
        // its answer is cut or lost.
        cut_ = strikes(o_.short_at, frame);
        silent_ = strikes(o_.timeout_at, frame);
        return usb_result::ok;
    }

    usb_result bulk_in(unsigned char *data, std::size_t capacity, std::size_t &got, int) override
    {
        got = 0;
        if (gone_)
            return usb_result::gone;
        // Silence wins when a frame is both cut short and timed out.
        if (silent_ || answer_.empty())
            return usb_result::timeout;
        // One read takes the whole answer. What exceeds the capacity or the cut is dropped with
        // it, so a second read times out.
        std::size_t n = answer_.size() < capacity ? answer_.size() : capacity;
        if (cut_ && n > SHORT_BYTES)
            n = SHORT_BYTES;
        std::memcpy(data, answer_.data(), n);
        got = n;
        answer_.clear();
        return usb_result::ok;
    }

    std::string where() const override { return "USB 0-0 (simulated)"; }

private:
    // Whether the fault set at `at` meets this frame (and, once=1, clears it).
    bool strikes(int &at, int frame)
    {
        // A request without a frame number comes as -1, which is also the value of an unset fault,
        // so it is turned away first.
        if (frame < 0 || frame != at)
            return false;
        // `at` refers to the member of o_, so clearing it here holds for later requests too.
        if (o_.once)
            at = -1;
        return true;
    }

    std::unique_ptr<korv_port> port_;
    adaptor_options o_;
    std::vector<unsigned char> answer_;
    bool gone_ = false, cut_ = false, silent_ = false;
};

} // namespace

std::unique_ptr<ps3mca_card> ps3mca_sim_open(const std::string &argument, std::string &error)
{
    adaptor_options options;
    ps3mca_settings host;
    std::string card_path, card_options;
    if (!reader_sim_options(
            argument, "simulated adaptor", "ps3mca-sim", own_options, options,
            [&](const option_field &f, bool &known, std::string &err) {
                return ps3mca_option(host, f.name, f.value, known, err);
            },
            card_path, card_options, error))
        return nullptr;
    // Options nobody else claimed arrive here, each with its leading comma: card=a.mcr,type=2,x=1
    // becomes card@1A=a.mcr,x=1. The simulated adapter is the one to check them.
    std::unique_ptr<korv_port> port = sim_open("card@1A=" + card_path + card_options, LPT_BASE, error);
    if (!port)
        return nullptr;
    // Constructing the adaptor installs the port, so the card is in place before the start routine
    // can send a request.
    return ps3mca_start(std::unique_ptr<usb_transport>(new adaptor(std::move(port), options)), host.timeout_ms, error);
}

// KORVANE_PORT=ps3mca-sim:card=PATH[,OPTION=VALUE...].
extern const backend backend_ps3mca_sim = {
    "ps3mca-sim", "card=PATH", false, "the simulated PS3 Memory Card Adaptor", false, nullptr,
    nullptr, [](const std::string &argument, const bus_settings &, std::string &error) {
        return ps3mca_link(ps3mca_sim_open(argument, error));
    }};
