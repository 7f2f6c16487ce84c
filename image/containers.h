// Card image files as they are found in the wild, recognised by their
// content and never by their name, read and written:
//   whole cards   raw (131072 bytes, what kvsave writes), DexDrive .gme (a
//                 3904-byte header), VgsM .mem/.vgs (a 64-byte header),
//                 PSP/Vita .VMP (signed), Vita PocketStation MCX.BIN
//                 (encrypted), the magazine .psx card (a 256-byte header;
//                 read only)
//   single saves  .mcs/.ps1 (the first directory frame, then the blocks),
//                 PS3 .PSV (signed), the 54-byte header of .mcb/.mcx/.pda
//                 and cheat-cartridge .psx, raw saves (the blocks alone,
//                 their directory name the file's name)
// Odd files that real collections hold are read and said so: a .gme that
// stops early, a 131136-byte file with an unknown header and the card at
// 64, a raw card whose frame 0 is no card header.
//
// Pure functions over bytes in memory, plus the reading of a whole file;
// used by the simulated card, kvsave/kvload and the image tools alike.
#ifndef KORVANE_IMAGE_CONTAINERS_H
#define KORVANE_IMAGE_CONTAINERS_H

#include "card_geometry.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace container {

// --- whole cards -------------------------------------------------------------

enum class kind { raw, gme, vgs, vmp, mcx, psx };

constexpr std::size_t GME_HEADER_BYTES = 0xF40;  /* 3904: DexDrive header before the card */
constexpr std::size_t VGS_HEADER_BYTES = 64;     /* 'VgsM' header before the card */
constexpr std::size_t VMP_HEADER_BYTES = 0x80;   /* PSP/Vita header before the card */
constexpr std::size_t MCX_HEADER_BYTES = 0x80;   /* PocketStation: zeros before the card, SHA-256 after */
constexpr std::size_t PSX_HEADER_BYTES = 256;    /* magazine card: 'PSV' header before the card */
constexpr std::size_t GME_COMMENTS = 0x40;       /* fifteen 256-byte comments, blocks 1..15 */
constexpr std::size_t GME_COMMENT_BYTES = 256;
constexpr std::size_t LARGEST_CARD_FILE = GME_HEADER_BYTES + card::CARD_BYTES; /* the largest header of all */

const char *kind_name(kind k);           // "raw", "gme", "vgs", "vmp", "mcx", "psx"
// The kind named `name` (as kind_name gives it); false for none.
bool kind_named(const std::string &name, kind &k);
// The kind a file name asks for: .gme DexDrive, .vgs/.mem VgsM, .vmp
// PSP/Vita, MCX.BIN PocketStation, anything else raw.
kind kind_for_name(const std::string &path);
std::size_t card_offset(kind k);         // where the card starts in the file (in the plaintext for mcx)
std::size_t file_bytes(kind k);          // the whole file
bool writable(kind k);                   // every kind but the magazine card
// Whether a card frame stored changes only that frame's bytes in the file
// (and header_mirrors); signed and encrypted files must be made anew.
bool stored_in_place(kind k);

enum class signature { none, good, wrong };
const char *signature_name(signature s); // "none", "good", "wrong"
bool signed_kind(kind k);                // vmp and mcx carry a signature (a digest for mcx)

// A card file read: its kind, its card, how it stands.
struct card_image {
    kind k = kind::raw;
    std::vector<uint8_t> card;    // card::CARD_BYTES in frame order
    std::vector<uint8_t> source;  // the whole file as read: its header parts are kept when written back
    signature sig = signature::none;
    std::string note;             // what was odd and forgiven, in a sentence; empty when nothing was
};
// false and a sentence in `error` that says what was expected when the
// bytes are none of the kinds.
bool read_card(const uint8_t *data, std::size_t size, card_image &image, std::string &error);

// What a whole-card file is, for the kinds whose card lies in the file as
// it is (card_offset): raw, gme (whole), vgs and its unknown-header kin.
// false and a sentence in `error` otherwise.
bool recognise_card(const uint8_t *data, std::size_t size, kind &k, std::string &error);

// The whole file of kind `k` holding `card` (card::CARD_BYTES). `source`,
// when given, is a file of the same kind whose own parts are kept: a
// DexDrive file's comments, a VgsM file's header, a PSP file's seed.
// Everything else of a header is built from the card; signed files are
// signed. Empty when the kind cannot be written (psx, or mcx/vmp without
// libcrypto).
std::vector<uint8_t> card_file(kind k, const uint8_t *card, const uint8_t *source = nullptr);
// The card of `image` written back into its own kind, header parts kept.
std::vector<uint8_t> card_file(const card_image &image);

// The DexDrive header repeats bytes 0 and 8 of card frames 0..15. For a
// card frame just stored, the header bytes that repeat it: up to two
// (offset in the file, byte of the frame) pairs; none for other kinds.
struct mirror {
    std::size_t offset;
    int frame_byte;
};
int header_mirrors(kind k, int frame, mirror (&out)[2]);

// --- single saves ------------------------------------------------------------

enum class save_kind { mcs, psv, mcb, raw };

constexpr std::size_t SAVE_FILE_HEADER = card::FRAME_BYTES; /* .mcs: the first directory frame */
constexpr std::size_t PSV_HEADER_BYTES = 0x84;
constexpr std::size_t MCB_HEADER_BYTES = 54;
constexpr std::size_t DIRECTORY_NAME_AT = 10;   /* in a directory frame: 'B', territory, product code, file name */
constexpr std::size_t DIRECTORY_NAME_BYTES = 20;
constexpr std::size_t LARGEST_SAVE_FILE = PSV_HEADER_BYTES + std::size_t{card::BLOCK_BYTES} * card::SAVE_BLOCKS;
// The largest file either reader takes.
constexpr std::size_t LARGEST_IMAGE_FILE = LARGEST_CARD_FILE > LARGEST_SAVE_FILE ? LARGEST_CARD_FILE : LARGEST_SAVE_FILE;

const char *save_kind_name(save_kind k); // "mcs", "psv", "mcb", "raw save"
bool save_kind_named(const std::string &name, save_kind &k); // "mcs", "ps1", "psv", "mcb", "mcx", "pda", "raw"
// The kind a file name asks for: .psv PS3, .mcb/.mcx/.pda the 54-byte
// header, .mcs/.ps1/.psx and anything else .mcs; false for a name with no
// extension of its own, which a raw save has.
save_kind save_kind_for_name(const std::string &path);

// A single save: the first block's directory frame (as it stood on its
// card for .mcs, built from the file's directory name for the others),
// then `blocks` blocks of card::BLOCK_BYTES in chain order, inside the
// bytes given.
struct save_file {
    save_kind kind = save_kind::mcs;
    uint8_t directory[card::FRAME_BYTES] = {};
    const uint8_t *data = nullptr;
    int blocks = 0;
    signature sig = signature::none;
    std::string note; // what the reader had to assume, e.g. the name a raw save was given
};
// `file_name` is the file's name (a raw save's directory name comes from
// it; ignored for other kinds). false and a sentence in `error` when the
// bytes are no single save.
bool read_save_file(const uint8_t *data, std::size_t size, const std::string &file_name, save_file &save,
                    std::string &error);
// The save as a file of kind `k`: `directory` its first directory frame,
// `blocks` its blocks in chain order. Signed kinds are signed; empty
// without libcrypto for them.
std::vector<uint8_t> save_file_bytes(save_kind k, const uint8_t *directory, const std::vector<const uint8_t *> &blocks);
std::vector<uint8_t> save_file_bytes(const uint8_t *directory, const std::vector<const uint8_t *> &blocks);

// The directory name of a directory frame (bytes 10..29, up to the first
// zero byte), and the one name a PS3 accepts a .PSV of it under: its first
// 12 characters, then every further byte as two upper-case hex digits,
// then ".PSV" (BASLUS-00958GS2-1 -> BASLUS-009584753322D31.PSV).
std::string directory_name(const uint8_t *directory);
std::string ps3_file_name(const uint8_t *directory);

// --- files -------------------------------------------------------------------

// Reads the whole regular file `path`, refusing anything larger than
// `largest` bytes (and FIFOs, devices and directories, which could hang or
// never end). false and a sentence in `error`.
bool read_whole_file(const std::string &path, std::size_t largest, std::vector<uint8_t> &bytes, std::string &error);

} // namespace container

#endif
