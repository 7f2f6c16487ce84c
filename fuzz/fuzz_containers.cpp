// The card and single-save file readers and writers, on files of every
// kind laid out by the container code itself and then patched:
//   byte 0      which file: cards raw, gme, vgs, vmp, mcx, psx; saves mcs,
//               psv, mcb, raw
//   bytes 1..2  bit 15 set: the file cut to (value & 0x7FFF) * 8 bytes
//               (a .gme that stops early, a ragged save)
//   then        XORed over the file's first bytes (its header, the card
//               header and directory frames, a save's directory and header)
// What is read is written again and read back the same; the repair of a card
// never touches frame 0 or a data block; the broken-sector list's
// replacements go back where they came from.
#include "card_image.h"
#include "card_repair.h"
#include "card_view.h"
#include "containers.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int CARD_FILES = 6, SAVE_FILES = 4;
constexpr std::size_t PATCH_AT = 3, PATCH_BYTES = 2048;

struct files {
    std::vector<uint8_t> file[CARD_FILES + SAVE_FILES];
    files()
    {
        cardimg::image card = cardimg::lister_demo();
        const container::kind kinds[] = {container::kind::raw, container::kind::gme, container::kind::vgs,
                                         container::kind::vmp, container::kind::mcx};
        for (int k = 0; k < 5; k++)
            file[k] = container::card_file(kinds[k], card.data());
        file[5] = std::vector<uint8_t>(256, 0); // a magazine card: 'PSV', a 256-byte header
        file[5][0] = 'P';
        file[5][1] = 'S';
        file[5][2] = 'V';
        file[5].insert(file[5].end(), card.begin(), card.end());
        std::vector<const uint8_t *> blocks = {card.data() + 3 * card::BLOCK_BYTES, card.data() + 4 * card::BLOCK_BYTES,
                                               card.data() + 6 * card::BLOCK_BYTES};
        const container::save_kind saves[] = {container::save_kind::mcs, container::save_kind::psv,
                                              container::save_kind::mcb, container::save_kind::raw};
        for (int k = 0; k < SAVE_FILES; k++)
            file[CARD_FILES + k] = container::save_file_bytes(saves[k], cardimg::frame(card, 3), blocks);
    }
};

const files &all()
{
    static files f;
    return f;
}

void check_card(const container::card_image &image)
{
    if (image.card.size() != card::CARD_BYTES)
        std::abort();
    if (container::writable(image.k)) {
        std::vector<uint8_t> again = container::card_file(image);
        container::card_image back;
        std::string error;
        if (again.empty() || !container::read_card(again.data(), again.size(), back, error) || back.k != image.k ||
            back.card != image.card || (container::signed_kind(image.k) && back.sig != container::signature::good))
            std::abort();
    }
    // The repair touches directory frames 1..15 only.
    std::vector<uint8_t> work = image.card;
    cardview::apply_repair(work.data(), cardview::plan_repair(image.card.data(), true));
    if (std::memcmp(work.data(), image.card.data(), card::FRAME_BYTES) != 0 ||
        std::memcmp(work.data() + 16 * card::FRAME_BYTES, image.card.data() + 16 * card::FRAME_BYTES,
                    card::CARD_BYTES - 16 * card::FRAME_BYTES) != 0)
        std::abort();
    // Remapped frames resolved and stored back: the card as it was.
    const cardview::remap_list remaps = cardview::remapped_frames(image.card.data());
    std::vector<uint8_t> resolved = image.card, stored = image.card;
    cardview::resolve_remaps(resolved.data(), remaps);
    cardview::store_resolved(stored.data(), resolved.data(), remaps);
    if (stored != image.card && remaps.size() > 0) {
        // Two entries may name one frame; then the last replacement wins and
        // the first is written from it: nothing else may change.
        for (std::size_t f = 0; f < card::CARD_FRAMES; f++) {
            bool replacement = false;
            for (const cardview::remap &r : remaps)
                replacement |= static_cast<std::size_t>(r.replacement) == f;
            if (!replacement && std::memcmp(stored.data() + f * card::FRAME_BYTES,
                                            image.card.data() + f * card::FRAME_BYTES, card::FRAME_BYTES) != 0)
                std::abort();
        }
    } else if (stored != image.card) {
        std::abort();
    }
}

void check_save(const container::save_file &save, const uint8_t *file, std::size_t size)
{
    if (save.blocks < 1 || save.blocks > card::SAVE_BLOCKS || save.data < file ||
        save.data + static_cast<std::size_t>(save.blocks) * card::BLOCK_BYTES > file + size)
        std::abort();
    std::vector<const uint8_t *> blocks;
    for (int b = 0; b < save.blocks; b++)
        blocks.push_back(save.data + static_cast<std::size_t>(b) * card::BLOCK_BYTES);
    const std::string name = container::directory_name(save.directory);
    for (container::save_kind k : {container::save_kind::mcs, container::save_kind::psv, container::save_kind::mcb,
                                   container::save_kind::raw}) {
        std::vector<uint8_t> again = container::save_file_bytes(k, save.directory, blocks);
        container::save_file back;
        std::string error;
        if (again.empty() || !container::read_save_file(again.data(), again.size(), name, back, error)) {
            // A save whose first block is no save header is kept only where
            // the file says what it is: as a .mcs or .PSV.
            if (k == container::save_kind::mcs && (save.directory[0] & 0x0F) == 1)
                std::abort();
            continue;
        }
        if (back.blocks != save.blocks ||
            std::memcmp(back.data, save.data, static_cast<std::size_t>(save.blocks) * card::BLOCK_BYTES) != 0)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < PATCH_AT || size > PATCH_AT + PATCH_BYTES)
        return -1;
    const int which = data[0] % (CARD_FILES + SAVE_FILES);
    std::vector<uint8_t> file = all().file[which];
    const unsigned cut = static_cast<unsigned>(data[1] << 8 | data[2]);
    if (cut & 0x8000)
        file.resize(std::min<std::size_t>(file.size(), (cut & 0x7FFF) * 8u));
    for (std::size_t i = PATCH_AT; i < size && i - PATCH_AT < file.size(); i++)
        file[i - PATCH_AT] ^= data[i];
    container::card_image image;
    container::save_file save;
    std::string error;
    if (container::read_card(file.data(), file.size(), image, error))
        check_card(image);
    else if (error.empty())
        std::abort(); // a refusal says why
    if (container::read_save_file(file.data(), file.size(), "BASLUS-00067DRAX00", save, error))
        check_save(save, file.data(), file.size());
    return 0;
}
