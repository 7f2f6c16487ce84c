// kvweb's file actions: one card's listing, a save or a card as a download,
// and the changes (import, delete, undelete, repair, a new card, an upload,
// undo). Each is kvimage's own operation (image_actions.h), so the rules and
// the sentences are the command's; the answer is JSON {ok, message, ...}.
// "card:" in place of a card's name is the card in the reader (reader.h),
// changed as kvimage changes card: (card_place.h): only the frames that
// change written, each read back, those they replace kept in DIR first.
//
// A change is made whole or not at all through replace_file.h, on a file
// named inside the directory only and opened relative to its descriptor
// without following links; one change at a time (server_state::files), and
// the directory's lock (the one kvsave, kvload and kvimage on a card hold)
// taken only while the change is made, so the command-line tools can run
// beside kvweb. The file as it was before kvweb's last change to it is kept
// in memory for an undo, until the next change to that file.
#include "routes.h"

#include "card_frames_cache.h"
#include "card_io.h"
#include "image_actions.h"
#include "reader.h"
#include "whole_number.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/stat.h>

using json = nlohmann::json;

namespace {

constexpr int OK = 200, BAD_REQUEST = 400, NOT_FOUND = 404, CONFLICT = 409, TOO_LARGE = 413, LOCKED = 423,
              WRITE_FAILED = 500;

// What an undo puts back: the file before kvweb's last change, and the file
// that change left (an undo is refused once another program changed it).
struct undo_entry {
    std::vector<uint8_t> before;
    file_identity after;
    unsigned long long made = 0; // the how-manyth change of kvweb's run
};

// The undos of the files changed last, at most UNDO_FILES of them, so a
// long session over a large directory keeps a bounded amount of memory
// (each entry is at most the largest card file).
constexpr std::size_t UNDO_FILES = 64;

class undo_store {
public:
    void keep(const std::string &name, std::vector<uint8_t> before, const file_identity &after)
    {
        entries_[name] = undo_entry{std::move(before), after, ++changes_};
        if (entries_.size() <= UNDO_FILES)
            return;
        auto oldest = entries_.begin();
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->second.made < oldest->second.made)
                oldest = it;
        entries_.erase(oldest);
    }
    std::map<std::string, undo_entry>::iterator find(const std::string &name) { return entries_.find(name); }
    std::map<std::string, undo_entry>::iterator end() { return entries_.end(); }
    void erase(std::map<std::string, undo_entry>::iterator it) { entries_.erase(it); }

private:
    std::map<std::string, undo_entry> entries_;
    unsigned long long changes_ = 0;
};

void answer(httplib::Response &res, int status, const std::string &message, json extra = json::object())
{
    extra["ok"] = status == OK;
    extra["message"] = message;
    answer_json(res, status, extra);
}

int status_of(action_refusal why)
{
    return why == action_refusal::not_found ? NOT_FOUND : CONFLICT;
}

int status_of(file_edit::trouble t)
{
    switch (t) {
    case file_edit::trouble::missing: return NOT_FOUND;
    case file_edit::trouble::not_regular: return BAD_REQUEST;
    case file_edit::trouble::read_only:
    case file_edit::trouble::changed: return CONFLICT;
    case file_edit::trouble::in_use: return LOCKED;
    default: return WRITE_FAILED;
    }
}

// A request's JSON body, and its fields; each refuses with 400 and says why.
struct request_body {
    json body;
    httplib::Response &res;
    bool refused = false;

    request_body(const httplib::Request &req, httplib::Response &r) : res(r)
    {
        if (!request_object(req, body))
            refuse("Refused: the request's body is no JSON object.");
    }
    void refuse(const std::string &why)
    {
        if (!refused)
            answer(res, BAD_REQUEST, why);
        refused = true;
    }
    // A file name inside the directory; "card:" too where `reader_too`.
    std::string name(const char *key, bool reader_too = false)
    {
        if (refused)
            return "";
        auto it = body.find(key);
        if (it == body.end() || !it->is_string()) {
            refuse(std::string("Refused: give \"") + key + "\": the name of a file in the directory.");
            return "";
        }
        const std::string n = it->get<std::string>();
        if (!(reader_too && n == READER_CARD) && !plain_name(n))
            refuse("Refused: '" + n + "' is no name of a file in the directory (no '/', no '..', not hidden).");
        return n;
    }
    int block(const char *key = "block")
    {
        if (refused)
            return 0;
        auto it = body.find(key);
        if (it == body.end() || !it->is_number_integer() || it->get<long long>() < 1 ||
            it->get<long long>() > card::SAVE_BLOCKS) {
            refuse(std::string("Refused: give \"") + key + "\": a save block, 1..15.");
            return 0;
        }
        return static_cast<int>(it->get<long long>());
    }
    bool flag(const char *key)
    {
        auto it = body.find(key);
        if (refused || it == body.end() || it->is_null())
            return false;
        if (!it->is_boolean()) {
            refuse(std::string("Refused: \"") + key + "\" is true or false.");
            return false;
        }
        return it->get<bool>();
    }
    bool has(const char *key) const { return body.is_object() && body.contains(key); }
};

// The directory's lock for the length of one change; false (answered)
// when another tool holds it.
bool lock_directory(server_state &s, directory_lock &lock, httplib::Response &res)
{
    std::string error;
    switch (lock.take(s.dir_fd, error)) {
    case lock_result::locked:
        return true;
    case lock_result::busy:
        answer(res, LOCKED, directory_busy_sentence(s.dir));
        return false;
    default:
        answer(res, WRITE_FAILED, "Could not lock '" + s.dir + "' for the change: " + error + ". Nothing was changed.");
        return false;
    }
}

// A card of the directory opened to be changed: locked, read through the
// descriptor that holds the lock.
struct card_change {
    file_edit edit;
    any_file file;
};

bool open_card_to_change(server_state &s, const std::string &name, card_change &c, httplib::Response &res)
{
    std::string error;
    if (!c.edit.begin_in(s.dir_fd, name, error)) {
        answer(res, status_of(c.edit.problem()), error);
        return false;
    }
    if (!c.edit.read(c.file.bytes, container::LARGEST_IMAGE_FILE, error)) {
        answer(res, c.file.bytes.size() > container::LARGEST_IMAGE_FILE ? BAD_REQUEST : WRITE_FAILED, error);
        return false;
    }
    c.file.card.identity = c.edit.identity();
    if (!read_any(name, c.file, false, error)) {
        answer(res, BAD_REQUEST, error);
        return false;
    }
    return true;
}

// The bytes written in place of the file, the undo kept.
bool commit_file(card_change &c, const std::string &name, const std::vector<uint8_t> &bytes, undo_store &undo,
                 httplib::Response &res)
{
    std::string error;
    if (!c.edit.commit(bytes, error)) {
        answer(res, status_of(c.edit.problem()), error);
        return false;
    }
    undo.keep(name, c.file.bytes, c.edit.written());
    return true;
}

// The card changed in memory, written back into its own container.
void commit_card(card_change &c, const std::string &name, const action_result &made, undo_store &undo,
                 httplib::Response &res, json extra = json::object())
{
    std::vector<uint8_t> bytes;
    const action_result back = card_bytes(c.file.card, bytes);
    if (!back.ok)
        return answer(res, status_of(back.why), back.message);
    // A change that changes nothing writes nothing (and leaves the undo
    // as it was).
    if (bytes == c.file.bytes)
        return answer(res, OK, made.message, extra);
    if (commit_file(c, name, bytes, undo, res))
        answer(res, OK, made.message, extra);
}

// The steps every change of one card shares: the request's card name, one
// change at a time, the directory's lock, the card opened; then `change`
// (its refusal answered as it is), then the card written back.
template <typename change_fn>
void change_card(server_state &s, undo_store &undo, request_body &body, const char *key, change_fn change)
{
    const std::string name = body.name(key);
    if (body.refused)
        return;
    std::lock_guard<std::mutex> one_at_a_time(s.files);
    directory_lock lock;
    if (!lock_directory(s, lock, body.res))
        return;
    card_change c;
    if (!open_card_to_change(s, name, c, body.res))
        return;
    json extra = json::object();
    const action_result made = change(c.file.card, name, extra);
    if (!made.ok)
        return answer(body.res, status_of(made.why), made.message, extra);
    commit_card(c, name, made, undo, body.res, extra);
}

// What a change of the card in the reader writes: the blocks of a new save
// (in chain order; those never used need not be kept), and the directory
// frame of `first` last (card_place::file_change).
struct card_writes {
    std::vector<int> whole, unread;
    int first = 0;
};

// The same steps for "card:": the reader's card opened and read as kvimage
// reads card: (with_reader_place), `change` made on it, the frames that
// changed written; the answer names the frames file kept in DIR.
template <typename change_fn>
void change_reader_card(server_state &s, httplib::Response &res, change_fn change)
{
    std::lock_guard<std::mutex> one_at_a_time(s.files); // the frames file goes into DIR
    int status = OK;
    std::string said, reader_words;
    json extra = json::object();
    const int opened = with_reader_place(
        s,
        [&](card_place &place, card_file &file) {
            card_writes writes;
            const action_result made = change(place, file, extra, writes);
            if (!made.ok) {
                status = status_of(made.why);
                said = made.message;
                return;
            }
            card_place::change c;
            if (!place.file_change(file, writes.whole, writes.unread, writes.first, c, said)) {
                status = 503;
                return;
            }
            const card_place::written w = place.write(c, s.dir_fd);
            if (!w.ok) {
                status = WRITE_FAILED;
                said = w.message;
                return;
            }
            said = made.message;
            extra["note"] = place.written_note(c, w.backup);
            extra["backup"] = w.backup;
        },
        reader_words);
    if (opened != OK)
        return answer(res, opened, reader_words);
    if (!reader_words.empty())
        extra["reader"] = reader_words; // the link's own words at its end, e.g. frames tried again
    answer(res, status, said, extra);
}

// The blocks of the save whose first block is `block` read from the card in
// the reader, as far as its chain goes (none when no save begins there);
// false and the sentence when a frame could not be read.
bool fetch_save(card_place &place, card_file &file, int block, std::string &error)
{
    const cardview::card_view directory = cardview::analyse(file.card());
    const cardview::save_view *v = cardview::save_at(directory, block);
    return !v || place.fetch_blocks(file, v->chain.to_vector(), error);
}

json warnings_of(const action_result &r)
{
    json w = json::array();
    for (const std::string &line : r.warnings)
        w.push_back(line);
    return w;
}

void import_action(server_state &s, undo_store &undo, const httplib::Request &req, httplib::Response &res)
{
    request_body body(req, res);
    const bool from_card = body.has("from");
    const std::string source = body.name(from_card ? "from" : "save", from_card);
    const int block = from_card ? body.block() : 0;
    cardview::import_options options;
    options.replace = body.flag("replace");
    options.keep_deleted = body.flag("keep_deleted");
    if (body.refused)
        return;
    // The save, read before the card is locked (a read changes nothing).
    std::vector<uint8_t> bytes;
    container::save_file save;
    std::string save_shown, error;
    if (from_card && source == READER_CARD) {
        // A save dragged from the card in the reader: its blocks read first.
        action_result got;
        std::string words;
        bool unread = false;
        const int opened = with_reader_place(
            s,
            [&](card_place &place, card_file &file) {
                unread = !fetch_save(place, file, block, got.message);
                if (!unread)
                    got = save_of_card(file, source, block, bytes, save);
            },
            words);
        if (opened != OK)
            return answer(res, opened, words);
        if (!got.ok)
            return answer(res, unread ? 503 : status_of(got.why), got.message);
        save_shown = "the save of block " + std::to_string(block) + " of '" + source + "'";
    } else if (from_card) {
        any_file other;
        if (!read_file_in_dir(s.dir_fd, source, false, other))
            return answer(res, NOT_FOUND, "No card image '" + source + "' in the directory.");
        const action_result got = save_of_card(other.card, source, block, bytes, save);
        if (!got.ok)
            return answer(res, status_of(got.why), got.message);
        save_shown = "the save of block " + std::to_string(block) + " of '" + source + "'";
    } else {
        if (!read_in_dir(s.dir_fd, source, bytes))
            return answer(res, NOT_FOUND, "No file '" + source + "' in the directory (or it is a link, or too large).");
        if (!read_save(source, bytes, save, error))
            return answer(res, BAD_REQUEST, error);
        save_shown = "'" + source + "'";
    }
    auto import = [&](card_file &card, const std::string &name, json &extra) {
        import_done made = import_into(card, name, save, save_shown, options);
        extra["warnings"] = warnings_of(made);
        if (made.same_name)
            extra["same_name"] = true;
        json placed = json::array();
        for (int b : made.placed.placed)
            placed.push_back(b);
        extra["blocks"] = placed;
        return made;
    };
    if (body.name("card", true) == READER_CARD)
        return change_reader_card(s, res, [&](card_place &, card_file &card, json &extra, card_writes &writes) {
            const import_done made = import(card, READER_CARD, extra);
            if (made.ok) {
                writes.whole = made.placed.placed;
                writes.unread = made.never_used; // never used since formatting: nothing to keep
                writes.first = made.placed.placed.front();
            }
            return static_cast<action_result>(made);
        });
    change_card(s, undo, body, "card", [&](card_file &card, const std::string &name, json &extra) {
        return static_cast<action_result>(import(card, name, extra));
    });
}

void restate_action(server_state &s, undo_store &undo, const httplib::Request &req, httplib::Response &res,
                    bool to_deleted)
{
    request_body body(req, res);
    const int block = body.block();
    if (body.name("card", true) == READER_CARD && !body.refused)
        return change_reader_card(s, res, [&](card_place &, card_file &card, json &, card_writes &writes) {
            writes.first = block;
            return restate_save(card, READER_CARD, block, to_deleted);
        });
    change_card(s, undo, body, "card", [&](card_file &card, const std::string &name, json &) {
        return restate_save(card, name, block, to_deleted);
    });
}

json plan_json(const repair_shown &shown)
{
    json changes = json::array(), left = json::array();
    for (const cardview::repair_change &c : shown.plan.changes)
        changes.push_back({{"block", c.block}, {"text", c.text}});
    for (const std::string &l : shown.plan.left)
        left.push_back(l);
    return {{"changes", changes}, {"left", left}};
}

void repair_action(server_state &s, undo_store &undo, const httplib::Request &req, httplib::Response &res)
{
    request_body body(req, res);
    const bool free_orphans = body.flag("free_orphans");
    const bool write = body.flag("write");
    // The changes the user was shown, when given: the card must still need
    // those, or nothing is written.
    const json *seen = body.has("changes") ? &body.body["changes"] : nullptr;
    if (seen && !seen->is_array())
        body.refuse("Refused: \"changes\" is the list the repair showed.");
    const bool on_reader = body.name("card", true) == READER_CARD;
    if (!write) {
        const std::string name = body.name("card", true);
        if (body.refused)
            return;
        any_file file;
        if (on_reader) {
            // The directory as the card holds it now.
            std::string words;
            if (int status = reader_card_file(s, true, file, words); status != OK)
                return answer(res, status, words);
        } else if (!read_file_in_dir(s.dir_fd, name, false, file)) {
            return answer(res, NOT_FOUND, "No card image '" + name + "' in the directory.");
        }
        const repair_shown shown = plan_repair_of(file.card, name, free_orphans);
        return answer(res, OK, shown.message, plan_json(shown));
    }
    auto repair = [&](card_file &card, const std::string &name, json &extra) {
        const repair_shown shown = plan_repair_of(card, name, free_orphans);
        extra = plan_json(shown);
        if (seen && *seen != extra["changes"]) {
            action_result r;
            r.why = action_refusal::refused;
            r.message = "'" + name + "' changed since its repair was shown: nothing was written. Show the repair again.";
            return r;
        }
        if (shown.ok)
            return static_cast<action_result>(shown); // nothing to change: nothing is written
        return apply_repair_of(card, name, shown.plan);
    };
    if (on_reader && !body.refused)
        // Only directory frames change: each that changed, written and read back.
        return change_reader_card(s, res, [&](card_place &, card_file &card, json &extra, card_writes &) {
            return repair(card, READER_CARD, extra);
        });
    change_card(s, undo, body, "card", repair);
}

// A new file of the directory, never in place of one (a race with another
// program included).
bool write_new_file(server_state &s, const std::string &name, const std::vector<uint8_t> &bytes,
                    httplib::Response &res)
{
    output_directory out;
    std::string error;
    if (!out.open_fd(s.dir_fd, error)) {
        answer(res, WRITE_FAILED, "Could not write '" + name + "': " + error + ". Nothing was written.");
        return false;
    }
    output_rules rules; // no force: an existing name is never replaced
    const output_result r = out.write(name, bytes, rules, error);
    if (r == output_result::exists) {
        answer(res, CONFLICT, "'" + name + "' exists already; it was left as it was.", {{"exists", true}});
        return false;
    }
    if (r != output_result::written) {
        answer(res, WRITE_FAILED,
               "Could not write '" + name + "': " + error + ". Nothing was written; check the directory's rights and "
               "free space.");
        return false;
    }
    return true;
}

// A name a new file may not take: one kvimage and kvweb read as the card
// in the reader ("card:", "card:1B"). Answered when so.
bool names_the_card(const std::string &name, httplib::Response &res)
{
    if (!names_card(name))
        return false;
    answer(res, BAD_REQUEST, "Refused: '" + name + "' names the card in the reader; give the file another name.");
    return true;
}

// Whether `name` exists in the directory (a link counts); `regular` says
// whether it is a regular file.
bool exists_in(const server_state &s, const std::string &name, bool &regular)
{
    struct stat st;
    if (fstatat(s.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    regular = S_ISREG(st.st_mode);
    return true;
}

void new_action(server_state &s, const httplib::Request &req, httplib::Response &res)
{
    request_body body(req, res);
    const std::string name = body.name("name");
    if (body.refused || names_the_card(name, res))
        return;
    container::kind to = container::kind_for_name(name);
    if (body.has("format") && !body.body["format"].is_null()) {
        const json &f = body.body["format"];
        if (!f.is_string() || !container::kind_named(f.get<std::string>(), to))
            return answer(res, BAD_REQUEST, "Refused: \"format\" is raw, gme, vgs, vmp or mcx.");
    }
    if (to == container::kind::psx)
        return answer(res, BAD_REQUEST, "Refused: kvimage reads magazine .psx cards but does not write them.");
    const card_made made = blank_card(to, name);
    if (!made.ok)
        return answer(res, status_of(made.why), made.message);
    std::lock_guard<std::mutex> one_at_a_time(s.files);
    directory_lock lock;
    if (!lock_directory(s, lock, res))
        return;
    if (write_new_file(s, name, made.bytes, res))
        answer(res, OK, made.message);
}

void upload_action(server_state &s, undo_store &undo, const httplib::Request &req, httplib::Response &res)
{
    const std::string name = req.get_param_value("name");
    const bool replace = req.get_param_value("replace") == "1";
    if (!plain_name(name))
        return answer(res, BAD_REQUEST,
                      "Refused: give name=NAME, a name of a file in the directory (no '/', no '..', not hidden).");
    if (names_the_card(name, res))
        return;
    if (req.body.size() > container::LARGEST_IMAGE_FILE)
        return answer(res, TOO_LARGE,
                      "Refused: '" + name + "' is larger than any card or single-save file (" +
                          std::to_string(container::LARGEST_IMAGE_FILE) + " bytes); nothing was written.");
    // Kept only when it is a card or a single save, by its content.
    any_file file;
    file.bytes.assign(req.body.begin(), req.body.end());
    std::string error;
    if (!read_any(name, file, true, error))
        return answer(res, BAD_REQUEST, error + " Nothing was written.");
    const std::string what = file.is_save ? std::string(container::save_kind_name(file.save.kind)) + " single save"
                                          : std::string(container::kind_name(file.card.image.k)) + " card image";
    const std::string size = std::to_string(file.bytes.size()) + " bytes";
    std::lock_guard<std::mutex> one_at_a_time(s.files);
    directory_lock lock;
    if (!lock_directory(s, lock, res))
        return;
    bool regular = false;
    if (!exists_in(s, name, regular)) {
        if (write_new_file(s, name, file.bytes, res))
            answer(res, OK, "Put '" + name + "' into the directory: a " + what + ", " + size + ".");
        return;
    }
    if (!replace)
        return answer(res, CONFLICT,
                      "'" + name + "' exists already; it was left as it was. Confirm to replace it with the file "
                      "uploaded.",
                      {{"exists", true}});
    if (!regular)
        return answer(res, CONFLICT, "'" + name + "' is no regular file (a link or a directory); it was left as it is.",
                      {{"exists", true}});
    // In place of the old file: as an edit of it (locked, owner and mode
    // kept, the old bytes kept for an undo).
    card_change c;
    if (!c.edit.begin_in(s.dir_fd, name, error))
        return answer(res, status_of(c.edit.problem()), error);
    if (!c.edit.read(c.file.bytes, container::LARGEST_IMAGE_FILE, error))
        return answer(res, CONFLICT, error + " It was left as it is.");
    if (commit_file(c, name, file.bytes, undo, res))
        answer(res, OK, "Replaced '" + name + "' with the file uploaded: a " + what + ", " + size + ".");
}

void undo_action(server_state &s, undo_store &undo, const httplib::Request &req, httplib::Response &res)
{
    request_body body(req, res);
    const std::string name = body.name("card", true);
    if (body.refused)
        return;
    if (name == READER_CARD)
        return answer(res, CONFLICT, "Nothing to undo on the card in the reader: each change kept the frames it "
                                     "replaced in a frames file in the directory ('kvimage restore-frames card: "
                                     "FILE' puts them back).");
    std::lock_guard<std::mutex> one_at_a_time(s.files);
    auto it = undo.find(name);
    if (it == undo.end())
        return answer(res, CONFLICT, "Nothing to undo: kvweb has not changed '" + name + "' since it started, "
                                     "its last change was undone, or it was changed before the last " +
                                     std::to_string(UNDO_FILES) + " files kvweb changed (only theirs are kept).");
    directory_lock lock;
    if (!lock_directory(s, lock, res))
        return;
    card_change c;
    std::string error;
    if (!c.edit.begin_in(s.dir_fd, name, error))
        return answer(res, status_of(c.edit.problem()), error);
    const file_identity &now = c.edit.identity(), &after = it->second.after;
    if (!after.known || now.device != after.device || now.inode != after.inode || now.size != after.size ||
        now.change_seconds != after.change_seconds || now.change_nanoseconds != after.change_nanoseconds)
        return answer(res, CONFLICT, "'" + name + "' changed since kvweb's last change to it (another program wrote "
                                     "it); nothing was undone.");
    const std::vector<uint8_t> before = it->second.before;
    if (!c.edit.commit(before, error))
        return answer(res, status_of(c.edit.problem()), error);
    undo.erase(it);
    answer(res, OK, "Put '" + name + "' back as it was before kvweb's last change to it.");
}

// --- reads -----------------------------------------------------------------------

// A name a browser saves a download under: the characters a file system and
// a Content-Disposition header take as they are, anything else '_'.
std::string download_name(const std::string &name)
{
    std::string safe;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        safe += std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '+' ? ch : '_';
    }
    if (safe.empty() || safe[0] == '.')
        safe = "_" + safe;
    return safe;
}

// Whole UTF-8 sequences only (no overlong forms, no surrogates).
bool is_utf8(const std::string &text)
{
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const std::size_t n = c < 0x80 ? 1 : c >= 0xC2 && c < 0xE0 ? 2 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xF0 && c < 0xF5 ? 4 : 0;
        if (n == 0 || i + n > text.size())
            return false;
        unsigned long code = n == 1 ? c : c & (0x7Fu >> n);
        for (std::size_t k = 1; k < n; k++) {
            const unsigned char f = static_cast<unsigned char>(text[i + k]);
            if ((f & 0xC0) != 0x80)
                return false;
            code = code << 6 | (f & 0x3F);
        }
        if ((n == 3 && (code < 0x800 || (code >= 0xD800 && code < 0xE000))) || (n == 4 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += n;
    }
    return true;
}

// The Content-Disposition of a download: the safe name in filename=, and
// where that lost characters the name itself (UTF-8, no controls, no path
// or quote) percent-encoded in filename* (RFC 5987), so a browser saves a
// Japanese name as it is. Never a raw CR, LF or quote in the header.
std::string disposition(const std::string &name)
{
    const std::string safe = download_name(name);
    std::string wanted;
    for (char ch : name) {
        const unsigned char c = static_cast<unsigned char>(ch);
        wanted += c < 0x20 || c == 0x7F || ch == '/' || ch == '\\' || ch == '"' ? '_' : ch;
    }
    std::string header = "attachment; filename=\"" + safe + "\"";
    if (wanted.empty() || wanted == safe || wanted[0] == '.' || !is_utf8(wanted))
        return header;
    static const char digits[] = "0123456789ABCDEF";
    header += "; filename*=UTF-8''";
    for (char ch : wanted) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) || c == '.' || c == '-' || c == '_' || c == '~') {
            header += ch;
        } else {
            header += '%';
            header += digits[c >> 4];
            header += digits[c & 15];
        }
    }
    return header;
}

void download(httplib::Response &res, const std::vector<uint8_t> &bytes, const std::string &name)
{
    res.set_header("Cache-Control", "no-store");
    res.set_header("Content-Disposition", disposition(name));
    res.set_content(std::string(bytes.begin(), bytes.end()), "application/octet-stream");
}

void card_listing(server_state &s, const httplib::Request &req, httplib::Response &res)
{
    const std::string name = req.get_param_value("file");
    any_file file;
    if (name == READER_CARD) {
        // The card in the reader as read last (or now; &fresh=1 reads it anew).
        std::string words;
        const int status = reader_card_file(s, req.get_param_value("fresh") == "1", file, words);
        if (status != OK)
            return refuse(res, status, words);
        res.set_header("Cache-Control", "no-store");
        return res.set_content(file_listing_json(file, name) + "\n", "application/json");
    }
    if (!plain_name(name))
        return refuse(res, BAD_REQUEST, "Refused: give file=NAME, a file in the directory.");
    if (!read_file_in_dir(s.dir_fd, name, true, file))
        return refuse(res, NOT_FOUND, "No card image or single save '" + name + "' in the directory.");
    res.set_header("Cache-Control", "no-store");
    res.set_content(file_listing_json(file, name) + "\n", "application/json");
}

void export_download(server_state &s, const httplib::Request &req, httplib::Response &res)
{
    const std::string name = req.get_param_value("file");
    long long block = 0;
    if (!(name == READER_CARD || plain_name(name)) ||
        !whole_number(req.get_param_value("block"), 1, card::SAVE_BLOCKS, block))
        return refuse(res, BAD_REQUEST, "Refused: give file=NAME (a file in the directory) and block=1..15.");
    container::save_kind kind = container::save_kind::mcs;
    if (req.has_param("format") && !container::save_kind_named(req.get_param_value("format"), kind))
        return refuse(res, BAD_REQUEST, "Refused: format is mcs, psv, mcb or raw.");
    export_made made;
    if (name == READER_CARD) {
        // The save's own blocks read from the card, as far as its chain goes.
        std::string words;
        bool unread = false;
        int status = with_reader_place(
            s,
            [&](card_place &place, card_file &card) {
                unread = !fetch_save(place, card, static_cast<int>(block), made.message);
                if (!unread)
                    made = export_of(card, name, static_cast<int>(block), kind);
            },
            words);
        if (status != OK)
            return refuse(res, status, words);
        if (unread)
            return refuse(res, 503, made.message);
    } else {
        any_file file;
        if (!read_file_in_dir(s.dir_fd, name, false, file))
            return refuse(res, NOT_FOUND, "No card image '" + name + "' in the directory.");
        made = export_of(file.card, name, static_cast<int>(block), kind);
    }
    if (!made.ok)
        return refuse(res, status_of(made.why), made.message);
    const char *extension = kind == container::save_kind::psv   ? ".PSV"
                            : kind == container::save_kind::mcb ? ".mcb"
                            : kind == container::save_kind::raw ? ""
                                                                : ".mcs";
    download(res, made.bytes, made.name.empty() ? "block-" + std::to_string(block) + extension : made.name);
}

void convert_download(server_state &s, const httplib::Request &req, httplib::Response &res)
{
    const std::string name = req.get_param_value("file");
    container::kind to = container::kind::raw;
    if (!plain_name(name) || !container::kind_named(req.get_param_value("format"), to) || to == container::kind::psx)
        return refuse(res, BAD_REQUEST, "Refused: give file=NAME (a file in the directory) and format=raw, gme, vgs, "
                                        "vmp or mcx.");
    any_file file;
    if (!read_file_in_dir(s.dir_fd, name, false, file))
        return refuse(res, NOT_FOUND, "No card image '" + name + "' in the directory.");
    const std::size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    const std::string out = to == container::kind::mcx   ? "MCX.BIN" // the one name a Vita takes
                            : to == container::kind::gme ? stem + ".gme"
                            : to == container::kind::vgs ? stem + ".vgs"
                            : to == container::kind::vmp ? stem + ".VMP"
                                                         : stem + ".mcr";
    const card_made made = convert_of(file.card, to, out);
    if (!made.ok)
        return refuse(res, status_of(made.why), made.message);
    download(res, made.bytes, out);
}

} // namespace

void add_action_routes(httplib::Server &server, server_state &s)
{
    auto undo = std::make_shared<undo_store>();
    server.Get("/api/card", [&s](const httplib::Request &req, httplib::Response &res) { card_listing(s, req, res); });
    server.Get("/api/export",
               [&s](const httplib::Request &req, httplib::Response &res) { export_download(s, req, res); });
    server.Get("/api/convert",
               [&s](const httplib::Request &req, httplib::Response &res) { convert_download(s, req, res); });
    server.Post("/api/import", [&s, undo](const httplib::Request &req, httplib::Response &res) {
        import_action(s, *undo, req, res);
    });
    server.Post("/api/delete", [&s, undo](const httplib::Request &req, httplib::Response &res) {
        restate_action(s, *undo, req, res, true);
    });
    server.Post("/api/undelete", [&s, undo](const httplib::Request &req, httplib::Response &res) {
        restate_action(s, *undo, req, res, false);
    });
    server.Post("/api/repair", [&s, undo](const httplib::Request &req, httplib::Response &res) {
        repair_action(s, *undo, req, res);
    });
    server.Post("/api/new", [&s](const httplib::Request &req, httplib::Response &res) { new_action(s, req, res); });
    server.Post("/api/upload", [&s, undo](const httplib::Request &req, httplib::Response &res) {
        upload_action(s, *undo, req, res);
    });
    server.Post("/api/undo", [&s, undo](const httplib::Request &req, httplib::Response &res) {
        undo_action(s, *undo, req, res);
    });
}
