/*
 * Builds the two kinds of link a tool can hold: one installs a register port for the library and
 * reaches the card through bus_card, the other passes frames straight to a reader's own
 * frame_card. Each factory turns a null back end into a null link, so the result of a failed open
 * can be passed in unchecked. The bus link owns its port and must uninstall it before letting it
 * go.
 */
#include "link.h"

#include <utility>

// Out of line: the virtual tables in this one file.
card_link::~card_link() = default;
register_port::~register_port() = default;

namespace {

class port_link final : public card_link {
public:
    port_link(std::unique_ptr<register_port> port, const bus_settings &settings)
        : port_(std::move(port)), settings_(settings),
          card_(settings.lpt_base, settings.con_port, settings.tap, settings.delay)
    {
        // card_ holds only the four settings; its frames reach port_ through this installation.
        korv_port_install(port_.get());
    }
    ~port_link() override { release(); }
    port_link(const port_link &) = delete;
    port_link &operator=(const port_link &) = delete;

    frame_card &card() override { return card_; }

    std::string no_card_hint() const override
    {
        // Tap 1 prints as A, since '@' is the character just before 'A'.
        return "No card answers at controller port " + std::to_string(settings_.con_port) + ", tap " +
               static_cast<char>('@' + settings_.tap) +
               ": check the adapter's wiring and power, that -con and -tap (or korvane.cfg) name the card's port "
               "and slot, and try a larger -del.";
    }

    std::string lost() const override
    {
        std::string fault = port_->fault();
        return fault.empty() ? "" : "The parallel port failed during the run: " + fault;
    }

    std::string release() override
    {
        if (released_)
            return "";
        // Set first, so the destructor's call after an explicit release() does nothing. The port
        // is uninstalled before it is closed, so the library does not keep a port that is gone.
        released_ = true;
        korv_port_install(nullptr);
        return port_->release();
    }

    const bus_settings *bus() const override { return &settings_; }

private:
    std::unique_ptr<register_port> port_;
    bus_settings settings_;
    bus_card card_;
    bool released_ = false;
};

class reader final : public card_link {
public:
    reader(std::unique_ptr<frame_card> card, const std::string &description, pocketstation_port *pocket)
        : card_(std::move(card)), description_(description), pocket_(pocket)
    {
    }
    frame_card &card() override { return *card_; }
    std::string echo() const override { return "Card reader: " + description_; }
    pocketstation_port *pocketstation() override { return pocket_; }

private:
    std::unique_ptr<frame_card> card_;
    std::string description_;
    pocketstation_port *pocket_;
};

} // namespace

std::unique_ptr<card_link> bus_link(std::unique_ptr<register_port> port, const bus_settings &settings)
{
    if (!port)
        return nullptr;
    return std::make_unique<port_link>(std::move(port), settings);
}

std::unique_ptr<card_link> reader_link(std::unique_ptr<frame_card> reader_card, const std::string &description,
                                       pocketstation_port *pocket)
{
    if (!reader_card)
        return nullptr;
    return std::make_unique<reader>(std::move(reader_card), description, pocket);
}
