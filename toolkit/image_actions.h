// kvimage's changes and copies of a card, as functions over the card in
// memory: the rules and the sentences have this one home, and kvimage
// (which prints them) and kvweb (which answers with them) both call it.
// Nothing here prints, reads or writes a file: the caller reads the card
// (a file, a file in a directory by its descriptor, the card in the reader)
// and writes what comes back through replace_file.h.
//
// Each returns an action_result: whether it went through, the sentence
// kvimage prints (on standard output when it did, behind "Failed! " on
// standard error when not), and what kind of refusal it was. `shown` is the
// card's name as the user gave it, quoted in the sentences.
#ifndef KORVANE_TOOLKIT_IMAGE_ACTIONS_H
#define KORVANE_TOOLKIT_IMAGE_ACTIONS_H

#include "card_repair.h"
#include "card_view.h"
#include "containers.h"
#include "image_files.h"

#include <cstdint>
#include <string>
#include <vector>

enum class action_refusal {
    none,
    not_found,     // no save (or none of the state asked for) begins at the block
    refused,       // the card's rules: no room, a save of that name, a damaged save
    not_writable,  // a kind this build or kvimage does not write
};

struct action_result {
    bool ok = false;
    std::string message;
    action_refusal why = action_refusal::none;
    std::vector<std::string> warnings; // lines for standard error before the message
};

// "1 block", "2 blocks".
std::string plural(std::size_t n, const char *one);

// --- import ------------------------------------------------------------------

// A single save file's bytes read (`shown` its name): false and the
// sentence "'NAME' is no single save: ...". `save` points into `bytes`.
bool read_save(const std::string &shown, const std::vector<uint8_t> &bytes, container::save_file &save,
               std::string &error);

// The save whose first block is `block` on another card, as a single save
// (the .mcs export would give): `bytes` holds it, `save` points into it.
action_result save_of_card(card_file &from, const std::string &from_shown, int block, std::vector<uint8_t> &bytes,
                           container::save_file &save);

struct import_done : action_result {
    cardview::import_result placed;
    std::vector<int> never_used; // of the blocks placed, those never used since formatting (nothing to keep of them)
    bool same_name = false;      // refused: a save of the same directory name is on the card (replace puts it in its place)
};

// `save` put on the card as a console does (cardview::import_save's rules);
// `save_shown` names it in the sentence ("'x.mcs'", or "the save of block 3
// of 'other.mcr'"). The card in memory is changed only when ok.
import_done import_into(card_file &card, const std::string &shown, const container::save_file &save,
                        const std::string &save_shown, const cardview::import_options &options);

// --- delete, undelete ----------------------------------------------------------

// The save whose first block is `block` marked deleted (`to_deleted`) or in
// use again. The card in memory is changed only when ok.
action_result restate_save(card_file &card, const std::string &shown, int block, bool to_deleted);

// --- repair ------------------------------------------------------------------

struct repair_shown : action_result {
    cardview::repair_plan plan;
    std::vector<std::string> lines; // "Block  N: what changes", then what is left as it is
};

// The plan, shown: ok with "Nothing to repair." when there is nothing to
// change; else not ok, with the sentence that says how to make the changes.
repair_shown plan_repair_of(card_file &card, const std::string &shown, bool free_orphans);

// The plan made on the card in memory: "Repaired 'CARD': N changes made."
action_result apply_repair_of(card_file &card, const std::string &shown, const cardview::repair_plan &plan);

// --- writing a card back --------------------------------------------------------

// The card in memory in its own container, header parts kept (a signed one
// signed anew), remapped frames back in their replacements. Not ok for a
// kind kvimage does not write.
action_result card_bytes(card_file &card, std::vector<uint8_t> &bytes);

// --- export, convert, a blank card -----------------------------------------------

struct export_made : action_result {
    std::vector<uint8_t> bytes;
    std::string name; // the name a PS3 (.PSV) or a PS2's file browser gives it; empty when no safe file name
    int block = 0;
    std::size_t blocks = 0;
    container::save_kind kind = container::save_kind::mcs;
    // "Wrote 'TARGET': the save of block B, N blocks (KIND)."
    std::string sentence(const std::string &target) const;
};

// The save whose first block is `block` as a single save of `kind`.
export_made export_of(card_file &card, const std::string &shown, int block, container::save_kind kind);

struct card_made : action_result {
    std::vector<uint8_t> bytes;
};

// The card in a file of kind `to`, written as `out_shown` ("Wrote 'OUT': gme
// card image, N bytes."). The same kind keeps the file's header parts and
// the broken-sector list and replacement frames byte for byte.
card_made convert_of(const card_file &card, container::kind to, const std::string &out_shown);

// A freshly formatted card (kvmkcard blank's) in a file of kind `to`.
card_made blank_card(container::kind to, const std::string &out_shown);

#endif
