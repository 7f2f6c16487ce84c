/*
 * Turns the bytes of a file into a card or a single save in memory, and lists either as JSON.
 * read_any tries the card reader first and the save reader second; for a card, resolve then makes
 * a second copy with the remapped frames read from their replacements. A listing analyses that
 * copy, while a single save is first laid on a blank card so that the same analysis serves both.
 */
#include "image_files.h"

#include "card_image.h"
#include "image_listing.h"

#include <cstring>

void resolve(card_file &file)
{
    // The remap list is taken from the card as read, then applied to a copy; image.card itself
    // stays untouched. Whoever fills image.card by other means must call this afterwards, or
    // card() has nothing current to give.
    file.remaps = cardview::remapped_frames(file.image.card.data());
    file.resolved = file.image.card;
    cardview::resolve_remaps(file.resolved.data(), file.remaps);
}

// Reads `path` as a card or, when `saves_too`, a single save. The error
// says what was expected.
bool open_file_any(const std::string &path, any_file &file, bool saves_too, std::string &error)
{
    std::string why;
    if (!container::read_whole_file(path, container::LARGEST_IMAGE_FILE, file.bytes, why)) {
        error = "'" + path + "' is no card image: " + why + ".";
        return false;
    }
    // Only this path sets the identity; a caller that goes straight to read_any has to set it
    // itself if it needs one.
    file.card.identity = identify_file(path);
    return read_any(path, file, saves_too, error);
}

bool read_any(const std::string &path, any_file &file, bool saves_too, std::string &error)
{
    std::string why, save_why;
    file.card.path = path;
    if (container::read_card(file.bytes.data(), file.bytes.size(), file.card.image, why)) {
        resolve(file.card);
        return true;
    }
    // Tried even when a save is not wanted, so that the error can say what the file is. In that
    // case file.save is filled but `is_save` stays false.
    if (container::read_save_file(file.bytes.data(), file.bytes.size(), path, file.save, save_why)) {
        if (saves_too) {
            file.is_save = true;
            return true;
        }
        error = "'" + path + "' is a single save (" + container::save_kind_name(file.save.kind) +
                "), not a card image; 'kvimage import CARD " + path + "' puts it on a card.";
        return false;
    }
    error = "'" + path + "' is no card image: " + why + (saves_too ? "; and " + save_why : "") + ".";
    return false;
}

bool put_on_card(const container::save_file &save, save_on_card &out)
{
    out.card = cardimg::formatted();
    cardview::import_result placed;
    std::string error;
    if (!cardview::import_save(out.card.data(), cardview::analyse(out.card.data()), save, cardview::import_options{},
                               placed, error)) {
        // No save header: laid out as it is, so that the analysis names it.
        for (int b = 0; b < save.blocks; b++)
            std::memcpy(out.card.data() + static_cast<std::size_t>(b + 1) * card::BLOCK_BYTES,
                        save.data + static_cast<std::size_t>(b) * card::BLOCK_BYTES, card::BLOCK_BYTES);
        // Frame 1 is the directory frame of block 1. The data above went one block further on,
        // save block 0 to card block 1, because card block 0 holds the directory.
        std::memcpy(out.card.data() + card::FRAME_BYTES, save.directory, card::FRAME_BYTES);
    }
    // Computed from the save's own directory frame, not from the frame now on the card, which
    // import_save may have written differently.
    out.whole_frame_checksum = card::frame_checksum(save.directory) == save.directory[card::FRAME_CHECKSUM];
    out.view = cardview::analyse(out.card.data());
    return true;
}

bool signed_save(container::save_kind k) { return k == container::save_kind::psv; }

std::string file_listing_json(any_file &file, const std::string &shown_name)
{
    if (file.is_save) {
        const container::save_file &save = file.save;
        save_on_card on;
        put_on_card(save, on);
        // The save was laid out from block 1, so that is where it is looked for. If the analysis
        // finds no save there, an otherwise empty save_view with `first` set to 1 is listed
        // instead, which still lets the block's own fields be read.
        const cardview::save_view *s = cardview::save_at(on.view, 1);
        listing_head head{shown_name, container::save_kind_name(save.kind),
                          signed_save(save.kind) ? container::signature_name(save.sig) : nullptr, save.note};
        cardview::save_view none;
        none.first = 1;
        return single_save_json_text(on.view, s ? *s : none, head);
    }
    const container::card_image &image = file.card.image;
    cardview::card_view view = cardview::analyse(file.card.card());
    listing_head head{shown_name, container::kind_name(image.k),
                      container::signed_kind(image.k) ? container::signature_name(image.sig) : nullptr, image.note};
    return listing_json_text(view, head);
}
