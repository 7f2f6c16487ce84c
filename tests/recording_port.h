// A port back end for tests: logs every access in order and answers reads
// from a function. It also knows the CLK line of ports 1..7 from the data
// register writes, so a scripted device can tell a DATA sample (taken while
// CLK is low) from an ACK poll (CLK high).
#ifndef KORVANE_TESTS_RECORDING_PORT_H
#define KORVANE_TESTS_RECORDING_PORT_H

#include "korvane.h"

#include <cstddef>
#include <functional>
#include <vector>

struct port_access {
    bool write;
    unsigned short address;
    unsigned char value;
    bool operator==(const port_access &o) const
    {
        return write == o.write && address == o.address && value == o.value;
    }
};

class recording_port : public korv_port {
public:
    // Answers a read of `address`; the default reads every input high.
    std::function<unsigned char(unsigned short address)> answer;
    std::vector<port_access> log;
    unsigned char data_latch = 0xFF;    // last value written to the data register
    unsigned short base = 0x378;

    void out(unsigned short address, unsigned char value) override
    {
        log.push_back({true, address, value});
        if (address == base)
            data_latch = value;
    }
    unsigned char in(unsigned short address) override
    {
        unsigned char v = answer ? answer(address) : 0xFF;
        log.push_back({false, address, v});
        return v;
    }
    bool clk_low() const { return (data_latch & 0x04) == 0; } /* D2, CLK of ports 1..7 */

    std::size_t writes() const { return count(true); }
    std::size_t reads() const { return count(false); }
    std::size_t count(bool write) const
    {
        std::size_t n = 0;
        for (const auto &a : log)
            n += a.write == write;
        return n;
    }
};

// Installs a port for the life of a test and removes it afterwards.
struct installed_port {
    explicit installed_port(korv_port &p) { korv_port_install(&p); }
    ~installed_port() { korv_port_install(nullptr); }
    installed_port(const installed_port &) = delete;
    installed_port &operator=(const installed_port &) = delete;
};

// A device on port 1 (status register) that answers the given bytes in
// order, least significant bit first, one bit per DATA sample, and then
// 0xFF. ACK polls read low when ack_low is set. Good for scripting replies
// that no real card would send.
struct scripted_replies {
    std::vector<unsigned char> bytes;
    bool ack_low = true;
    std::size_t bit = 0;
    std::size_t data_samples = 0;
    std::size_t ack_polls = 0;

    void attach(recording_port &port)
    {
        port.answer = [this, &port](unsigned short address) -> unsigned char {
            if (address != port.base + 1)
                return 0xFF;
            if (!port.clk_low()) {
                ack_polls++;
                return ack_low ? static_cast<unsigned char>(0xFF & ~0x20) : 0xFF; /* PaperOut, ACK */
            }
            data_samples++;
            std::size_t index = bit / 8;
            int level = index < bytes.size() ? (bytes[index] >> (bit % 8)) & 1 : 1;
            bit++;
            return level ? 0xFF : static_cast<unsigned char>(0xFF & ~0x40); /* nAck, DATA */
        };
    }
};

#endif
