/*
 * Carries out changes and copies of a card in memory and words the outcome. The usual path
 * analyses the card, calls a cardview operation, and turns its result or error text into an
 * action_result. Changes land in card.card(), the resolved copy, so card_bytes has to follow them
 * to bring them into the image and serialise it. convert_of starts from image.card instead, and so
 * does not see changes that card_bytes has not yet stored there.
 */
#include "image_actions.h"

#include "card_image.h"

#include <cstdio>
#include <cstring>

// Only 1 takes the singular: 0 gives "0 blocks".
std::string plural(std::size_t n, const char *one) { return std::to_string(n) + " " + one + (n == 1 ? "" : "s"); }

namespace {

// `ok` keeps its default of false, so a refusal needs only the sentence and its kind.
action_result refusal(const std::string &message, action_refusal why)
{
    action_result r;
    r.message = message;
    r.why = why;
    return r;
}

action_result done(const std::string &message)
{
    action_result r;
    r.ok = true;
    r.message = message;
    return r;
}

// Whether a save (any state) begins at `block`.
bool save_begins(const cardview::card_view &view, int block)
{
    // The range is tested before the lookup, since the number may come straight from a user; block
    // 0 holds the directory and begins no save. Callers use the answer after a failure to tell
    // `refused` (a save is there, but the rules forbid the action) from `not_found`.
    return block >= 1 && block <= card::SAVE_BLOCKS && cardview::save_at(view, block) != nullptr;
}

} // namespace

// --- import ------------------------------------------------------------------

bool read_save(const std::string &shown, const std::vector<uint8_t> &bytes, container::save_file &save,
               std::string &error)
{
    std::string why;
    if (container::read_save_file(bytes.data(), bytes.size(), shown, save, why))
        return true;
    // A second reading, done only for a better message: when the bytes turn out to be a whole
    // card, that replaces the save reader's reason. Otherwise, and for an empty file, the first
    // reason stands.
    container::card_image card;
    std::string ignored;
    if (!bytes.empty() && container::read_card(bytes.data(), bytes.size(), card, ignored))
        why = "it is a whole card (" + std::string(container::kind_name(card.k)) + "), not a single save";
    error = "'" + shown + "' is no single save: " + why + ".";
    return false;
}

action_result save_of_card(card_file &from, const std::string &from_shown, int block, std::vector<uint8_t> &bytes,
                           container::save_file &save)
{
    // The save is first written out as .mcs bytes and then read back, so that import_into gets the
    // same kind of save_file whether it came from a file or from another card. `bytes` must
    // outlive `save` and stay unchanged meanwhile.
    const cardview::card_view view = cardview::analyse(from.card());
    std::vector<const uint8_t *> blocks;
    std::string error;
    if (!cardview::save_blocks(view, block, blocks, error))
        return refusal("Nothing imported: in '" + from_shown + "', " + error + ".",
                       save_begins(view, block) ? action_refusal::refused : action_refusal::not_found);
    // view.blocks is indexed only here, after save_blocks has accepted the block number.
    bytes = container::save_file_bytes(container::save_kind::mcs, view.blocks[block].dir, blocks);
    if (!container::read_save_file(bytes.data(), bytes.size(), "", save, error))
        return refusal("Nothing imported: the save of block " + std::to_string(block) + " of '" + from_shown +
                           "' cannot be read as a single save: " + error + ".",
                       action_refusal::refused);
    return done("");
}

import_done import_into(card_file &card, const std::string &shown, const container::save_file &save,
                        const std::string &save_shown, const cardview::import_options &options)
{
    import_done r;
    uint8_t state_before[card::CARD_BLOCKS] = {};
    // The first byte of a directory frame is the block's state, and block b's frame is frame b, so
    // block 3's state lies at 3 * FRAME_BYTES. It has to be noted before import_save runs, which
    // writes new states over the old ones; never_used could not be told afterwards.
    for (int b = 1; b <= card::SAVE_BLOCKS; b++)
        state_before[b] = card.card()[static_cast<std::size_t>(b) * card::FRAME_BYTES];
    // A wrong signature warns but does not stop the import. The warning stays in the result even
    // when the import is then refused.
    if (save.sig == container::signature::wrong)
        r.warnings.push_back("Warning: the signature of " + save_shown + " is wrong; it is imported all the same (a "
                             "console signs a save when it exports it).");
    std::string error;
    if (!cardview::import_save(card.card(), cardview::analyse(card.card()), save, options, r.placed, error)) {
        // The refusal is told apart by phrases in import_save's error text. Rewording either
        // phrase there without changing it here would lose the `same_name` flag and the hint about
        // the option to use. When both phrases occur, the --replace hint wins.
        const bool same_name = error.find("same directory name") != std::string::npos;
        const bool kept = error.find("which are kept") != std::string::npos;
        r.same_name = same_name;
        r.message = "Nothing imported, '" + shown + "' is unchanged: " + error +
                    (same_name ? ". --replace puts the new save in its place (the old one is deleted, and kept "
                                 "while its blocks are not needed)."
                     : kept    ? ". Without --keep-deleted those blocks are taken."
                               : ".");
        r.why = action_refusal::refused;
        return r;
    }
    const cardview::import_result &result = r.placed;
    // Compares against the states noted before the import: a block that held a deleted save had
    // some other state than FREE and is not listed, even though it was available for placing.
    for (int b : result.placed)
        if (state_before[b] == card::FREE)
            r.never_used.push_back(b);
    std::string blocks, overwritten;
    // Joins the numbers with commas: blocks 2 and 5 give "2, 5".
    for (int b : result.placed)
        blocks += (blocks.empty() ? "" : ", ") + std::to_string(b);
    for (int b : result.overwritten)
        overwritten += (overwritten.empty() ? "" : ", ") + std::to_string(b);
    std::string sentence = "Imported " + save_shown + " into '" + shown + "', block" +
                           (result.placed.size() > 1 ? "s " : " ") + blocks + ".";
    // `replaced` is the first block of the save that was deleted, or 0 when none was; 0 can stand
    // for none because saves begin at block 1.
    if (result.replaced)
        sentence += " The save of the same name in block " + std::to_string(result.replaced) + " was deleted.";
    if (!result.overwritten.empty())
        sentence += " Overwritten: the deleted save" + std::string(result.overwritten.size() > 1 ? "s" : "") +
                    " in block" + (result.overwritten.size() > 1 ? "s " : " ") + overwritten +
                    " (there were too few never-used blocks).";
    r.ok = true;
    r.message = sentence;
    return r;
}

// --- delete, undelete ----------------------------------------------------------

action_result restate_save(card_file &card, const std::string &shown, int block, bool to_deleted)
{
    // The view is made before the change and serves both the operation and, if it fails, the
    // choice of refusal kind. save_begins accepts a save in any state, so asking for a change that
    // does not suit the save's state is `refused`, not `not_found`.
    const cardview::card_view view = cardview::analyse(card.card());
    std::string error;
    const bool ok = to_deleted ? cardview::delete_save(card.card(), view, block, error)
                               : cardview::undelete_save(card.card(), view, block, error);
    if (!ok)
        return refusal(std::string(to_deleted ? "Nothing deleted" : "Nothing brought back") + ", '" + shown +
                           "' is unchanged: " + error + ".",
                       save_begins(view, block) ? action_refusal::refused : action_refusal::not_found);
    return done(std::string(to_deleted ? "Deleted" : "Brought back") + " the save of block " + std::to_string(block) +
                " in '" + shown + "'.");
}

// --- repair ------------------------------------------------------------------

repair_shown plan_repair_of(card_file &card, const std::string &shown, bool free_orphans)
{
    repair_shown r;
    // The plan is kept in the result so that the caller can show it first and then hand the same
    // plan to apply_repair_of.
    r.plan = cardview::plan_repair(card.card(), free_orphans);
    for (const cardview::repair_change &c : r.plan.changes) {
        char label[16];
        // The number is padded to two places so that the texts line up: "Block  3: " above "Block
        // 12: ".
        std::snprintf(label, sizeof label, "Block %2d: ", c.block);
        r.lines.push_back(label + c.text);
    }
    for (const std::string &l : r.plan.left)
        r.lines.push_back(l);
    // Only changes count here. A card may have problems the plan leaves alone; their lines are
    // still in `lines`, yet the result is ok with nothing to repair.
    if (r.plan.changes.empty()) {
        r.ok = true;
        r.message = "Nothing to repair.";
        return r;
    }
    // `ok` stays false and `why` stays `none`: that pair means changes are waiting to be made, as
    // opposed to a refusal.
    r.message = plural(r.plan.changes.size(), "change") + " to make; 'kvimage repair --write " + shown + "' makes " +
                (r.plan.changes.size() == 1 ? "it" : "them") + ".";
    return r;
}

action_result apply_repair_of(card_file &card, const std::string &shown, const cardview::repair_plan &plan)
{
    // The plan is applied as given, with no new analysis here, so it should come from
    // plan_repair_of on this same card with no change made in between.
    cardview::apply_repair(card.card(), plan);
    return done("Repaired '" + shown + "': " + plural(plan.changes.size(), "change") + " made.");
}

// --- writing a card back --------------------------------------------------------

action_result card_bytes(card_file &card, std::vector<uint8_t> &bytes)
{
    // Tested before anything is stored, so a kind that cannot be written leaves the image as it
    // was.
    if (!container::writable(card.image.k))
        return refusal("Nothing written: kvimage reads " + std::string(container::kind_name(card.image.k)) +
                           " card images but does not write them; 'kvimage convert " + card.path +
                           " OUT.mcr' makes a raw card of it, which every command can change.",
                       action_refusal::not_writable);
    // Brings the changes made on the resolved copy back into the image. Without this step
    // card_file would serialise the card as it was read and the changes would be lost.
    cardview::store_resolved(card.image.card.data(), card.resolved.data(), card.remaps);
    bytes = container::card_file(card.image);
    // Empty output is how card_file reports that it could not write the kind. The image in memory
    // already has the changes by now, but there is nothing to put in a file.
    if (bytes.empty())
        return refusal("Nothing written: this build of kvimage cannot write " +
                           std::string(container::kind_name(card.image.k)) +
                           " files (they need OpenSSL's libcrypto).",
                       action_refusal::not_writable);
    return done("");
}

// --- export, convert, a blank card -----------------------------------------------

namespace {

// A directory name that is safe as a file name in a directory of ours.
bool safe_file_name(const std::string &name)
{
    // None of these three can name a file: the two dotted ones are directories.
    if (name.empty() || name == "." || name == "..")
        return false;
    for (char ch : name) {
        // Plain char may be signed, in which case a byte such as 0x82 would be negative and the
        // test against 0x80 could never match; the cast makes the ranges mean what they say.
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F || c == '/' || c >= 0x80)
            return false;
    }
    return true;
}

} // namespace

// export_of leaves `message` empty on success, because it does not know where the bytes will go;
// the caller gets the sentence from here once it has a target.
std::string export_made::sentence(const std::string &target) const
{
    return "Wrote '" + target + "': the save of block " + std::to_string(block) + ", " + plural(blocks, "block") +
           " (" + container::save_kind_name(kind) + (kind == container::save_kind::psv ? ", signed)." : ").");
}

export_made export_of(card_file &card, const std::string &shown, int block, container::save_kind kind)
{
    export_made r;
    r.block = block;
    r.kind = kind;
    const cardview::card_view view = cardview::analyse(card.card());
    std::vector<const uint8_t *> blocks;
    std::string error;
    if (!cardview::save_blocks(view, block, blocks, error)) {
        r.message = "Nothing exported: " + error + ". 'kvimage list " + shown + "' shows the saves.";
        r.why = save_begins(view, block) ? action_refusal::refused : action_refusal::not_found;
        return r;
    }
    const uint8_t *directory = view.blocks[block].dir;
    // A PS3 takes a .PSV only under its one name; the others are named
    // after the save's directory name, as a PS2 file browser does.
    const std::string name = kind == container::save_kind::psv ? container::ps3_file_name(directory)
                             : kind == container::save_kind::raw
                                 ? container::directory_name(directory)
                                 : container::directory_name(directory) + "." +
                                       (kind == container::save_kind::mcb ? "mcb" : "mcs");
    // The check covers the finished name with its extension. A name that fails it, such as one
    // with a slash, does not stop the export: the bytes are still made, and the caller has to find
    // a name of its own.
    r.name = safe_file_name(name) ? name : "";
    r.blocks = blocks.size();
    r.bytes = container::save_file_bytes(kind, directory, blocks);
    // Empty bytes mean the kind could not be written. `name` and `blocks` are already filled in at
    // this point, so callers must go by `ok`.
    if (r.bytes.empty()) {
        r.message = "Nothing exported: this build of kvimage cannot write PS3 saves (they need OpenSSL's libcrypto).";
        r.why = action_refusal::not_writable;
        return r;
    }
    r.ok = true;
    return r;
}

card_made convert_of(const card_file &card, container::kind to, const std::string &out_shown)
{
    card_made r;
    // The card as it lies in the file: the broken-sector list and the
    // replacement frames are kept byte for byte.
    const container::card_image &image = card.image;
    // The same kind is serialised from the whole card_image, which keeps its header parts; another
    // kind is built from the card's frames alone. So gme to gme keeps the gme header, while gme to
    // raw does not carry it over.
    r.bytes = image.k == to ? container::card_file(image) : container::card_file(to, image.card.data(), nullptr);
    if (r.bytes.empty()) {
        r.message = "Nothing written: this build of kvimage cannot write " + std::string(container::kind_name(to)) +
                    " files (they need OpenSSL's libcrypto).";
        r.why = action_refusal::not_writable;
        return r;
    }
    r.ok = true;
    // mcx is asked about first, so it is reported as encrypted whatever signed_kind says of it.
    r.message = "Wrote '" + out_shown + "': " + container::kind_name(to) + " card image, " +
                std::to_string(r.bytes.size()) + " bytes" +
                (to == container::kind::mcx ? ", encrypted." : container::signed_kind(to) ? ", signed." : ".");
    return r;
}

card_made blank_card(container::kind to, const std::string &out_shown)
{
    // The blank card is dressed up as a raw card file just read, with resolve filling in the remap
    // list and resolved copy, so that convert_of can write it like any other.
    const cardimg::image blank = cardimg::formatted();
    card_file card;
    card.image.k = container::kind::raw;
    card.image.card.assign(blank.begin(), blank.end());
    resolve(card);
    return convert_of(card, to, out_shown);
}
