// KORVANE_PORT='sim:DEVICE;DEVICE...' where a DEVICE is KIND@PORTSLOT=VALUE
// followed by ,OPTION=VALUE pairs, e.g. card@1A=saves.mcr,fail-read=450.
// Entries of the form NAME=VALUE (no '@') set up the adapter itself:
// wiring=inverters|straight, registers-log=PATH, port-lost-after=N.
#include "sim.h"

#include "link.h"
#include "whole_number.h"

#include "adapter.h"
#include "card.h"
#include "pad.h"

#include <cctype>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

namespace {

// Turns the text of a simulator setting into a simulated adapter with cards and pads plugged in,
// and wraps that adapter as a register port. The list is cut at ';' and read in two passes:
// entries that set up the adapter come first, because its wiring is a constructor argument, and
// then the device entries are parsed, checked for a doubled place and handed over to it. A step
// that refuses its text leaves a sentence in `error`, and the half-built port is dropped. Once
// open, the port passes register accesses on to the adapter, counting them when a limit is set.
std::vector<std::string> split(const std::string &text, char sep)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t at = text.find(sep, start);
        parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
        // Empty parts are kept: "a;;b" gives "a", "" and "b", and empty text gives one empty part.
        // The result therefore holds at least one element, which parse_device relies on when it
        // takes fields[0].
        if (at == std::string::npos)
            return parts;
        start = at + 1;
    }
}

// One KIND@PORTSLOT=VALUE entry after parsing. con_port is then 1..8 and slot 1..4; the zeros mean
// not yet filled in. Options stay as text in the order written, duplicates included, and are
// judged later by add_card or add_pad.
struct device_entry {
    std::string kind;
    int con_port = 0;
    int slot = 0;
    std::string value;
    std::vector<std::pair<std::string, std::string>> options;
};

bool parse_device(const std::string &text, device_entry &d, std::string &error)
{
    const std::string form = " (expected KIND@PORTSLOT=VALUE, e.g. card@1A=card.mcr)";
    std::size_t at = text.find('@');
    std::size_t eq = text.find('=');
    // Exactly two characters must stand between '@' and the first '=', which also makes the two
    // index reads below valid. In "card@1A=x", '@' is at 4 and '=' at 7. Only the first '='
    // counts, so the value may hold more of them.
    if (at == std::string::npos || eq == std::string::npos || eq < at || eq != at + 3) {
        error = "Malformed device '" + text + "' in KORVANE_PORT" + form + ".";
        return false;
    }
    d.kind = text.substr(0, at);
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
    // first. A lower-case slot is accepted, so 1a and 1A are the same place.
    char port = text[at + 1], slot = static_cast<char>(std::toupper(static_cast<unsigned char>(text[at + 2])));
    if (port < '1' || port > '8' || slot < 'A' || slot > 'D') {
        error = "Device '" + text + "' in KORVANE_PORT names no controller port 1..8 and slot A..D" + form + ".";
        return false;
    }
    // For "2B" this gives con_port 2 and slot 2; both count from 1.
    d.con_port = port - '0';
    d.slot = slot - 'A' + 1;
    // Commas end the value and each option, so a file name in this list cannot contain one, nor a
    // ';', which has already split the entries.
    std::vector<std::string> fields = split(text.substr(eq + 1), ',');
    d.value = fields[0];
    if (d.value.empty()) {
        error = "Device '" + text + "' in KORVANE_PORT has no value behind '='.";
        return false;
    }
    for (std::size_t i = 1; i < fields.size(); i++) {
        std::size_t oeq = fields[i].find('=');
        // Refuses an option without '=' or without a name, and so also the empty field a trailing
        // comma leaves. An empty value, as in "seed=", passes here and is left to the code that
        // knows the option.
        if (oeq == std::string::npos || oeq == 0) {
            error = "Malformed option '" + fields[i] + "' of device '" + text + "' in KORVANE_PORT (expected NAME=VALUE).";
            return false;
        }
        d.options.emplace_back(fields[i].substr(0, oeq), fields[i].substr(oeq + 1));
    }
    return true;
}

// Fault options of a card (a pad takes none): seed=N, flip=PPM, drop-ack=PPM,
// pull-after=BYTES, fault-log=PATH. Returns false when `name` is none of
// them; `bad` is set when it is one but its value is not acceptable.
bool fault_option(sim_faults &faults, const std::string &name, const std::string &value, bool &bad)
{
    long long n = 0;
    bad = false;
    if (name == "fault-log") {
        faults.log_path = value;
        bad = value.empty();
    } else if (name == "seed") {
        // The field is assigned even when the value is refused; that has no effect, since add_card
        // gives up on `bad` before it hands the faults to the card.
        bad = !whole_number(value, 0, 0x7FFFFFFF, n, number_form::decimal_or_hex);
        faults.seed = static_cast<uint32_t>(n);
    } else if (name == "flip" || name == "drop-ack") {
        bad = !whole_number(value, 0, 1000000, n, number_form::decimal_or_hex);
        (name == "flip" ? faults.flip_ppm : faults.drop_ack_ppm) = static_cast<uint32_t>(n);
    } else if (name == "pull-after") {
        bad = !whole_number(value, 0, 0x7FFFFFFF, n, number_form::decimal_or_hex);
        faults.pull_after = static_cast<uint64_t>(n);
    } else {
        return false;
    }
    // True means only that the name was recognised, even with `bad` set, so the caller can tell a
    // bad value from an unknown option.
    return true;
}

// Builds the card on the side and gives it to the adapter only after every option has been
// accepted; on an early return the unique_ptr destroys it. The image is opened first, so an
// unusable file is reported before a bad option.
bool add_card(sim_adapter &adapter, const device_entry &d, std::string &error)
{
    sim_faults faults;
    auto card = std::make_unique<sim_card>(d.slot, std::vector<uint8_t>{});
    if (!card->open_file(d.value, error))
        return false;
    for (const auto &[name, value] : d.options) {
        long long n = 0;
        // The options that name a single frame share one path: each picks the set its number goes
        // into. Repeating an option adds to the set, so fail-read=3,fail-read=7 marks both frames,
        // while for single-valued options the last one wins.
        std::set<int> *frames = name == "fail-read"        ? &card->fail_read
                                : name == "fail-read-once" ? &card->fail_read_once
                                : name == "fail-read-written" ? &card->fail_read_written
                                : name == "fail-write"     ? &card->fail_write
                                : name == "bad-store"      ? &card->bad_store
                                                           : nullptr;
        // A null pointer means the name is not one of the frame options, and the branches below
        // try it in turn.
        if (frames) {
            if (!whole_number(value, 0, 0xFFFF, n, number_form::decimal_or_hex)) {
                error = "Option '" + name + "=" + value + "' of the card at " + d.value + " needs a frame number 0..65535.";
                return false;
            }
            frames->insert(static_cast<int>(n));
        } else if (name == "stop-after" || name == "stop-after-writes") {
            if (!whole_number(value, 1, 0x7FFFFFFF, n, number_form::decimal_or_hex)) {
                error = "Option '" + name + "=" + value + "' of the card at " + d.value + " needs a count of frames, 1 or more.";
                return false;
            }
            (name == "stop-after" ? card->stop_after : card->stop_after_writes) = static_cast<unsigned long>(n);
        } else if (name == "frames-log") {
            if (value.empty()) {
                error = "Option 'frames-log' of the card at " + d.value + " needs a file name.";
                return false;
            }
            card->frames_log = value;
        } else if (name == "fail-reads" || name == "fail-writes") {
            if (!whole_number(value, 0, 1000000, n, number_form::decimal_or_hex)) {
                error = "Option '" + name + "=" + value + "' of the card at " + d.value + " needs a rate 0..1000000 (per million frames).";
                return false;
            }
            (name == "fail-reads" ? card->fail_read_ppm : card->fail_write_ppm) = static_cast<uint32_t>(n);
        } else if (bool bad = false; fault_option(faults, name, value, bad)) {
            // The name was a known fault option but its value was not acceptable; keeping this
            // apart from the last branch makes the message name the right cause.
            if (bad) {
                error = "Option '" + name + "=" + value + "' of the card at " + d.value + " has no acceptable value.";
                return false;
            }
        } else {
            error = "Unknown card option '" + name + "' in KORVANE_PORT (known: fail-read, fail-read-once, fail-write, "
                    "fail-read-written, bad-store, fail-reads, fail-writes, seed, flip, drop-ack, pull-after, fault-log, "
                    "frames-log, stop-after, stop-after-writes).";
            return false;
        }
    }
    // Handed over once, after the loop, so the seed, rates and limits reach the card together
    // whatever order they were written in.
    card->set_faults(faults);
    // Ownership moves to the adapter here; `card` is null afterwards.
    adapter.adopt(d.con_port, std::move(card));
    return true;
}

// pad@2A=0x41: a controller with that identity byte (hex). Options:
// buttons=0xFFFE (active low, bit 0 Select), lx=, ly=, rx=, ry= (sticks
// 0..255), walk=N (one pressed button moving on every N polls).
bool add_pad(sim_adapter &adapter, const device_entry &d, std::string &error)
{
    long long identity = 0;
    // The identity is hex with or without its prefix: "41" is turned into "0x41" and read as 65,
    // not as decimal 41, while "0x41" goes through unchanged. The size test comes first so that a
    // one-character value is not indexed past its text.
    bool prefixed = d.value.size() > 1 && d.value[0] == '0' && (d.value[1] == 'x' || d.value[1] == 'X');
    if (!whole_number(prefixed ? d.value : "0x" + d.value, 0, 0xFF, identity, number_form::decimal_or_hex)) {
        // The cast to char makes the slot append as a letter, so port 2, slot 2 reads "2B".
        error = "The pad at " + std::to_string(d.con_port) + static_cast<char>('A' + d.slot - 1) +
                " in KORVANE_PORT needs an identity byte in hex, e.g. pad@1A=0x41 (not '" + d.value + "').";
        return false;
    }
    auto pad = std::make_unique<sim_pad>(d.slot, static_cast<uint8_t>(identity));
    for (const auto &[name, value] : d.options) {
        long long n = 0;
        // Index of the stick's byte in the pad's data. No stick lives at index 0, so 0 can stand
        // for "not a stick option" in the test below.
        std::size_t stick = name == "rx" ? 2 : name == "ry" ? 3 : name == "lx" ? 4 : name == "ly" ? 5 : 0;
        if (name == "buttons") {
            if (!whole_number(value, 0, 0xFFFF, n, number_form::decimal_or_hex)) {
                error = "Option 'buttons=" + value + "' of a pad in KORVANE_PORT needs a value 0..0xFFFF.";
                return false;
            }
            pad->set_buttons(static_cast<uint16_t>(n));
        } else if (stick) {
            if (!whole_number(value, 0, 0xFF, n, number_form::decimal_or_hex)) {
                error = "Option '" + name + "=" + value + "' of a pad in KORVANE_PORT needs a value 0..255.";
                return false;
            }
            pad->data[stick] = static_cast<uint8_t>(n);
        } else if (name == "walk") {
            if (!whole_number(value, 1, 1000000, n, number_form::decimal_or_hex)) {
                error = "Option 'walk=" + value + "' of a pad in KORVANE_PORT needs a number of polls 1..1000000.";
                return false;
            }
            pad->walk = static_cast<unsigned>(n);
        } else {
            error = "Unknown pad option '" + name + "' in KORVANE_PORT (known: buttons, lx, ly, rx, ry, walk).";
            return false;
        }
    }
    adapter.adopt(d.con_port, std::move(pad));
    return true;
}

// Filled by the first pass, before the port exists. An option that is not given keeps its default
// here, and one given twice keeps the later value.
struct adapter_setup {
    sim_wiring wiring = sim_wiring::inverters;
    std::string registers_log; // where the last register values go when the port is closed
    long long lost_after = -1; // port accesses before the port is lost, as a real one can be mid-run; -1: never
};

// An entry without '@' that sets up the adapter. False with a sentence in
// `error` when it is one but not acceptable; `taken` says whether it was one.
bool adapter_option(const std::string &text, adapter_setup &setup, bool &taken, std::string &error)
{
    std::size_t eq = text.find('=');
    // An '@' anywhere in the text, even behind '=', makes it a device entry. Text such as
    // "nonsense", with no '=' at all, is not taken either and goes on to parse_device, which
    // refuses it as malformed.
    taken = text.find('@') == std::string::npos && eq != std::string::npos && eq > 0;
    if (!taken)
        return true;
    std::string name = text.substr(0, eq), value = text.substr(eq + 1);
    if (name == "wiring") {
        if (value == "inverters" || value == "straight") {
            setup.wiring = value == "straight" ? sim_wiring::straight : sim_wiring::inverters;
            return true;
        }
        error = "Adapter option '" + text + "' in KORVANE_PORT needs wiring=inverters or wiring=straight.";
        return false;
    }
    if (name == "registers-log") {
        if (!value.empty()) {
            setup.registers_log = value;
            return true;
        }
        error = "Adapter option 'registers-log=' in KORVANE_PORT needs a file name.";
        return false;
    }
    if (name == "port-lost-after") {
        // The number is written straight into the setup. Zero is accepted and means that the port
        // is lost from its very first access.
        if (whole_number(value, 0, 0x7FFFFFFFFFFF, setup.lost_after))
            return true;
        error = "Adapter option '" + text + "' in KORVANE_PORT needs a number of port accesses.";
        return false;
    }
    error = "Unknown adapter option '" + name + "' in KORVANE_PORT (known: wiring, registers-log, port-lost-after).";
    return false;
}

// Joins the adapter to the register interface. Reads and writes draw on the same access allowance,
// and the destructor may write a file, which is why copying is ruled out.
class sim_port final : public register_port {
public:
    sim_port(int lpt_base, sim_wiring wiring, long long lost_after)
        : adapter(lpt_base, wiring), lost_after_(lost_after)
    {
    }
    // The registers as the run left them, for a test to look at afterwards.
    ~sim_port() override
    {
        // The name is still empty on a port dropped halfway through setup, so a refused list
        // writes no file.
        if (registers_log.empty())
            return;
        // A log that cannot be opened is passed over silently, as a destructor has no way to
        // return an error. "w" replaces what an earlier run left.
        if (FILE *f = std::fopen(registers_log.c_str(), "w")) {
            std::fprintf(f, "data 0x%02X\ncontrol 0x%02X\n", adapter.data_register(), adapter.control_register());
            std::fclose(f);
        }
    }
    sim_port(const sim_port &) = delete;
    sim_port &operator=(const sim_port &) = delete;
    // After a lost port, writes go nowhere and every input reads high, as
    // the real back ends do.
    void out(unsigned short address, unsigned char value) override
    {
        if (still_there())
            adapter.out(address, value);
    }
    unsigned char in(unsigned short address) override { return still_there() ? adapter.in(address) : 0xFF; }
    std::string fault() const override
    {
        // The message appears only once an access has really been refused. With a limit of 5,
        // accesses 1 to 5 work and this still returns an empty string; the sixth goes nowhere and
        // from then on the loss is reported.
        if (accesses_ <= lost_after_ || lost_after_ < 0)
            return "";
        return "Lost access to the simulated port after " + std::to_string(lost_after_) +
               " accesses (port-lost-after). Check the port and the adapter, then run again.";
    }
    sim_adapter adapter;
    std::string registers_log; // set once the whole list has been accepted

private:
    // Counts the access it is asked about, so it must be called exactly once for each read or
    // write. With a limit of 2 it answers true, true, then false from there on. A negative limit
    // short-circuits and nothing is counted.
    bool still_there() { return lost_after_ < 0 || ++accesses_ <= lost_after_; }
    long long lost_after_;
    long long accesses_ = 0;
};

} // namespace

namespace {

// Returns the finished port, or nullptr with the reason in `error`. Devices are added in the order
// written, and the first refused entry ends the work.
std::unique_ptr<sim_port> open_sim_port(const std::string &devices, int lpt_base, std::string &error)
{
    // split would turn an empty list into one empty entry, which would be refused as a malformed
    // device. Handled here, an empty list gives an adapter with nothing plugged in.
    std::vector<std::string> entries = devices.empty() ? std::vector<std::string>{} : split(devices, ';');
    adapter_setup setup;
    std::vector<std::string> device_texts;
    for (const std::string &text : entries) {
        bool taken = false;
        if (!adapter_option(text, setup, taken, error))
            return nullptr;
        // Devices wait until all entries have been seen, so an adapter option may stand anywhere
        // in the list, even after the devices it affects.
        if (!taken)
            device_texts.push_back(text);
    }
    auto backend = std::make_unique<sim_port>(lpt_base, setup.wiring, setup.lost_after);
    std::set<std::string> places;
    for (const std::string &text : device_texts) {
        device_entry d;
        if (!parse_device(text, d, error))
            return nullptr;
        // The key includes the kind, so a card and a pad may share a place but two cards may not.
        // It is built from the parsed numbers, so card@1a and card@1A collide.
        std::string place = d.kind + "@" + std::to_string(d.con_port) + static_cast<char>('A' + d.slot - 1);
        if (!places.insert(place).second) {
            error = "KORVANE_PORT plugs two devices into " + place + ".";
            return nullptr;
        }
        if (d.kind == "card") {
            if (!add_card(backend->adapter, d, error))
                return nullptr;
        } else if (d.kind == "pad") {
            if (!add_pad(backend->adapter, d, error))
                return nullptr;
        } else {
            error = "Unknown device kind '" + d.kind + "' in KORVANE_PORT (known: card, pad).";
            return nullptr;
        }
    }
    // Set last, so that only an accepted list gets its registers logged.
    backend->registers_log = setup.registers_log;
    return backend;
}

} // namespace

// Gives the register port itself, without the bus_link wrapping that the back-end row below adds.
std::unique_ptr<korv_port> sim_open(const std::string &devices, int lpt_base, std::string &error)
{
    return open_sim_port(devices, lpt_base, error);
}

// KORVANE_PORT=sim:DEVICES.
extern const backend backend_sim = {
    "sim", "DEVICES", true, "the simulated adapter, e.g. sim:card@1A=card.mcr;pad@2A=0x41", true,
    nullptr, nullptr, [](const std::string &devices, const bus_settings &bus, std::string &error) {
        // When the list is refused, a null port goes into bus_link; the caller has to get back an
        // empty result with the sentence in `error` untouched.
        return bus_link(open_sim_port(devices, bus.lpt_base, error), bus);
    }};
