// The reader panel's API: what is configured, the dump of the card into
// DIR, kvload's look, the restore of a file of DIR onto the card, and each
// job's progress as server-sent events.
//
// A job runs in a thread of its own, never in a request's: a page that goes
// away (closed, reloaded, the connection lost) changes nothing of it, so a
// restore always goes to its end, backup first. Only kvweb's own end (Ctrl-C,
// SIGTERM) stops one early, between two frames, with the sentence kvload
// gives for a restore cut short there.
//
// The link is opened at the start of each job and let go at its end: a port
// held for the hours a page stays open would keep kvsave, kvload and kvimage
// off it, and a reader unplugged and plugged in again meanwhile is simply
// opened anew by the next job.
#include "reader.h"

#include "card_io.h"
#include "card_view.h"
#include "containers.h"
#include "replace_file.h"
#include "routes.h"
#include "whole_card.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using json = nlohmann::json;

namespace {

constexpr std::size_t KEPT_JOBS = 16; // ended jobs whose end can still be asked for

struct job {
    int id = 0;
    std::mutex m;
    std::condition_variable changed;
    long step = 0; // grows with every change
    int done = 0, total = 0;
    std::string what;
    bool ended = false, ok = false;
    std::string message;
    std::thread thread;

    void progress(int d, int t, const char *w)
    {
        std::lock_guard<std::mutex> hold(m);
        done = d;
        total = t;
        what = w;
        step++;
        changed.notify_all();
    }
    void end(bool whether, const std::string &sentence)
    {
        std::lock_guard<std::mutex> hold(m);
        ok = whether;
        message = sentence;
        ended = true;
        step++;
        changed.notify_all();
    }
};

struct reader_state {
    bool set = false;
    card_settings card;
    std::mutex m;
    bool busy = false;
    int next_id = 1;
    std::string echo; // the link's echo line, once it has been opened
    std::vector<uint8_t> cached; // the card's frames as read last for card: (zeros where unread)
    std::map<int, std::shared_ptr<job>> jobs;
    std::shared_ptr<job> running;
};

reader_state &reader()
{
    static reader_state r;
    return r;
}

bool configured()
{
    reader_state &r = reader();
    return r.set && check_card_settings(r.card).empty();
}

// Why no card can be reached, and how to name one.
std::string not_configured()
{
    reader_state &r = reader();
    std::string why = r.set ? check_card_settings(r.card) : "";
    if (r.set && r.card.named)
        return "No card can be reached: " + why + " Mend KORVANE_PORT and start kvweb again.";
    return "No card reader or adapter is configured. Start kvweb with KORVANE_PORT naming one (for example "
           "KORVANE_PORT=serial:/dev/ttyUSB0 for a serial reader, ps3mca: for the PS3 Memory Card Adaptor, "
           "dexdrive:/dev/ttyUSB0 for a DexDrive), or write the parallel port and controller port into korvane.cfg "
           "in the directory kvweb starts in ('lpt = 1' and 'con = 1') for the adapter on the parallel port.";
}

// What the panel shows before the link was ever opened.
std::string reader_name()
{
    reader_state &r = reader();
    if (!r.echo.empty())
        return r.echo;
    if (!configured())
        return "";
    const card_settings &c = r.card;
    if (c.choice.row->on_the_bus) {
        char text[120];
        std::snprintf(text, sizeof text, "The adapter on the parallel port at 0x%x, controller port %d, tap %c",
                      static_cast<unsigned>(c.bus.lpt_base), c.bus.con_port, static_cast<char>('@' + c.bus.tap));
        return text;
    }
    const char *setting = getenv("KORVANE_PORT");
    return "KORVANE_PORT=" + printable(setting ? setting : "");
}

void answer(httplib::Response &res, int status, const json &body) { answer_json(res, status, body); }

void refused(httplib::Response &res, int status, const std::string &message, json more = json::object())
{
    more["ok"] = false;
    more["message"] = message;
    answer(res, status, more);
}

// One job at a time: claimed by a request, handed to its job's thread.
struct claim {
    bool held = false;
    claim() = default;
    claim(const claim &) = delete;
    claim &operator=(const claim &) = delete;
    claim(claim &&o) noexcept : held(o.held) { o.held = false; }
    bool take()
    {
        reader_state &r = reader();
        std::lock_guard<std::mutex> hold(r.m);
        if (r.busy)
            return false;
        r.busy = held = true;
        return true;
    }
    ~claim()
    {
        if (!held)
            return;
        reader_state &r = reader();
        std::lock_guard<std::mutex> hold(r.m);
        r.busy = false;
    }
};

const char *const BUSY = "The card in the reader is busy with another job; wait until it has ended.";

// DIR locked as kvsave and kvload lock their directory (card_io.h's
// directory_lock), until the job ends.
struct dir_lock {
    directory_lock lock;
    // 0 when held, else the HTTP status and `error`.
    int take(const server_state &s, std::string &error)
    {
        std::string why;
        switch (lock.take(s.dir_fd, why)) {
        case lock_result::locked:
            return 0;
        case lock_result::busy:
            error = directory_busy_sentence(s.dir);
            return 423;
        default:
            error = "Could not lock the directory for the card files: " + why + ". Nothing was touched.";
            return 500;
        }
    }
};

// The link of one job, opened at its start and let go at its end.
struct opened_link {
    std::unique_ptr<card_link> link;
    std::unique_ptr<retrying_card> card;

    bool open(std::string &error)
    {
        link = open_card_link(reader().card, error);
        if (!link) {
            error = "Error! " + error;
            return false;
        }
        std::string echo = printable(link->echo(), std::string::npos);
        if (!echo.empty()) {
            std::lock_guard<std::mutex> hold(reader().m);
            reader().echo = echo;
        }
        card = std::make_unique<retrying_card>(link->card());
        return true;
    }
    // The words the tools print at the end: the link lost, frames retried,
    // a port that could not be put back.
    std::string close()
    {
        if (!link)
            return "";
        std::string words;
        auto add = [&words](const std::string &w) {
            if (!w.empty())
                words += (words.empty() ? "" : " ") + w;
        };
        add(link->lost());
        int retried = card ? card->frames_retried() : 0;
        if (retried > 0)
            add(retried == 1 ? "1 frame retried." : std::to_string(retried) + " frames retried.");
        card.reset();
        std::string warning = link->release();
        if (!warning.empty())
            add("Warning! " + warning);
        link.reset();
        return words;
    }
    ~opened_link() { close(); }
};

std::string with_words(std::string message, const std::string &words)
{
    return words.empty() ? message : message + " " + words;
}

using job_work = std::function<std::pair<bool, std::string>(job &, server_state &)>;

// Starts `work` as the job of `c`, answering {"ok":true,"job":ID}. The
// reader and the directory's lock are let go before the job's end is told,
// so that the next job can start as soon as a page hears of it.
void start_job(server_state &s, claim &&c, std::shared_ptr<dir_lock> lock, httplib::Response &res, job_work work)
{
    reader_state &r = reader();
    auto j = std::make_shared<job>();
    {
        std::lock_guard<std::mutex> hold(r.m);
        j->id = r.next_id++;
        r.jobs[j->id] = j;
        while (r.jobs.size() > KEPT_JOBS && r.jobs.begin()->second != j)
            r.jobs.erase(r.jobs.begin());
        r.running = j;
    }
    auto held = std::make_shared<claim>(std::move(c));
    j->thread = std::thread([j, held, lock, work, &s]() mutable {
        std::pair<bool, std::string> outcome = work(*j, s);
        {
            // The card may hold something else now: card: is read anew.
            std::lock_guard<std::mutex> hold(reader().m);
            reader().cached.clear();
        }
        lock.reset();
        held.reset();
        j->end(outcome.first, outcome.second);
    });
    answer(res, 200, {{"ok", true}, {"job", j->id}, {"message", "Started."}});
}

// --- the dump -----------------------------------------------------------------------------

struct dump_progress final : dump_events {
    job &j;
    const server_state &s;
    dump_progress(job &jj, const server_state &ss) : j(jj), s(ss) {}
    void frame_read(int done) override { j.progress(done, card::CARD_FRAMES, "Reading the card"); }
    bool go_on() override { return !s.stopping.load(); }
};

std::pair<bool, std::string> read_job(job &j, server_state &s, const std::string &name, bool replace)
{
    const container::kind kind = container::kind_for_name(name);
    const std::string nothing = "'" + name + "' was not written; no part of the card was kept.";
    opened_link l;
    std::string error;
    j.progress(0, card::CARD_FRAMES, "Opening the reader");
    if (!l.open(error))
        return {false, error + " " + nothing};
    static_assert(card::CARD_BYTES > 0, "a card");
    std::vector<uint8_t> whole(card::CARD_BYTES);
    dump_progress events(j, s);
    dump_outcome dump = dump_card(*l.card, *l.link, whole.data(), events);
    if (!dump.whole) {
        std::string why = dump.stopped ? "Stopped: kvweb was ended during the read." : one_message(dump.failure + dump.hint);
        std::string words = l.close();
        return {false, with_words(why + " " + nothing, words)};
    }
    std::string words = l.close();
    std::vector<uint8_t> bytes = container::card_file(kind, whole.data());
    output_directory dir;
    output_rules rules;
    rules.force = replace;
    std::lock_guard<std::mutex> one_change(s.files);
    dir_lock lock;
    if (lock.take(s, error) != 0)
        return {false, with_words(error + " The card was read whole but '" + name +
                                      "' was not written; read it again once the other tool has ended.",
                                  words)};
    if (bytes.empty() || !dir.open_fd(s.dir_fd, error))
        return {false, with_words("Failed! '" + name + "' could not be written: " +
                                           (bytes.empty() ? std::string("the container could not be made") : error) +
                                           ". The card was read whole; read it again into another name.",
                                       words)};
    output_result written = dir.write(name, bytes, rules, error);
    if (written != output_result::written)
        return {false, with_words("Failed! '" + name + "' was not written: " + error + ".", words)};
    return {true, with_words("Read the card into '" + name + "'.", words)};
}

// --- the restore --------------------------------------------------------------------------

// A file of DIR as a card for the card: the card's bytes, or a refusal.
bool image_in_dir(const server_state &s, const std::string &name, std::vector<uint8_t> &card, int &status,
                  std::string &message)
{
    std::vector<uint8_t> bytes;
    if (!plain_name(name) || !read_in_dir(s.dir_fd, name, bytes)) {
        status = 404;
        message = "There is no card file '" + name + "' in the directory.";
        return false;
    }
    container::card_image read;
    std::string reason;
    if (container::read_card(bytes.data(), bytes.size(), read, reason)) {
        card = read.card;
    } else if (bytes.size() == card::CARD_BYTES) {
        card = bytes; // a raw card whose header is wrong: the header check says what is wrong
    } else {
        status = 409;
        message = "Failed! '" + name + "' is no card image: " + reason + ". Nothing was written.";
        return false;
    }
    card::frame_problem header = card::card_header_problem(card.data());
    if (header != card::frame_problem::none) {
        status = 409;
        message = "Failed! '" + name + "' is not a card image: " + card::frame_problem_text(header) +
                  ". Nothing was written; the card and '" + name + "' are as they were.";
        return false;
    }
    return true;
}

struct restore_progress final : restore_events {
    job &j;
    const server_state &s;
    restore_progress(job &jj, const server_state &ss) : j(jj), s(ss) {}
    void frame_done(restore_phase phase, int done, int total) override
    {
        j.progress(done, total,
                   phase == restore_phase::reading   ? "Reading the card for the backup"
                   : phase == restore_phase::writing ? "Writing the frames that differ"
                                                     : "Reading back what was written");
    }
    bool go_on() override { return !s.stopping.load(); }
};

std::pair<bool, std::string> write_job(job &j, server_state &s, const std::string &name, const std::vector<uint8_t> &image)
{
    opened_link l;
    std::string error, failure;
    j.progress(0, card::CARD_FRAMES, "Opening the reader");
    card_restore state(name, image.data());
    const std::string nothing = state.nothing_written();
    if (!l.open(error))
        return {false, error + " " + nothing};
    if (!state.look(*l.card, *l.link, failure)) {
        std::string words = l.close();
        return {false, with_words(one_message(failure), words)};
    }
    restore_progress events(j, s);
    bool ok = state.restore(*l.card, *l.link, s.dir_fd, backup_stamp(), events, failure);
    std::string words = l.close();
    if (!ok)
        return {false, with_words(one_message(failure), words)};
    std::string done = state.frames_to_write() == 0 ? "The card holds '" + name + "' already: nothing to write."
                                                    : "The card holds '" + name + "'; the file was kept.";
    done += " The card as it was before is in '" + state.backup() + "'.";
    return {true, with_words(done, words)};
}

// --- the routes ---------------------------------------------------------------------------

bool body_json(const httplib::Request &req, httplib::Response &res, json &body)
{
    if (request_object(req, body))
        return true;
    refused(res, 400, "The request is no JSON object.");
    return false;
}

std::string text_of(const json &body, const char *key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

bool flag_of(const json &body, const char *key)
{
    auto it = body.find(key);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The reader is there and free: claimed in `c`, else refused.
bool claim_reader(httplib::Response &res, claim &c)
{
    if (!configured()) {
        refused(res, 409, not_configured(), {{"configured", false}});
        return false;
    }
    if (!c.take()) {
        refused(res, 409, BUSY, {{"busy", true}});
        return false;
    }
    return true;
}

void reader_read(server_state &s, const httplib::Request &req, httplib::Response &res)
{
    json body;
    if (!body_json(req, res, body))
        return;
    const std::string name = text_of(body, "name");
    const bool replace = flag_of(body, "replace");
    if (!plain_name(name))
        return refused(res, 400, "Name the file to read the card into: a name inside the directory, no '/'.");
    const container::kind kind = container::kind_for_name(name);
    static const unsigned char blank[card::CARD_BYTES] = {};
    if (kind != container::kind::raw && container::card_file(kind, blank).empty())
        return refused(res, 400,
                       std::string("Failed! kvweb cannot write a ") + container::kind_name(kind) + " card file ('" +
                           name + "'): name the file .mcr (raw), .gme (DexDrive) or .mem (VgsM). The card was not read.");
    struct stat st;
    if (!replace && fstatat(s.dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
        return refused(res, 409,
                       "Failed! '" + name + "' exists already; it was left as it was and the card was not read. "
                       "Name another file, or replace it.",
                       {{"exists", true}});
    claim c;
    if (!claim_reader(res, c))
        return;
    // DIR's lock only while the file is written (read_job): reading the
    // card touches no file of DIR.
    start_job(s, std::move(c), nullptr, res,
              [name, replace](job &j, server_state &state) { return read_job(j, state, name, replace); });
}

// A look or a write: the request's file of DIR read as a card (and, for a
// write, the confirmation), then the reader claimed; false when refused
// (answered).
bool image_request(const server_state &s, const httplib::Request &req, httplib::Response &res, bool confirm,
                   json &body, std::string &name, std::vector<uint8_t> &image, claim &c)
{
    if (!body_json(req, res, body))
        return false;
    name = text_of(body, "file");
    if (confirm && !flag_of(body, "confirm")) {
        refused(res, 400, "Writing a file to the card replaces what the card holds: confirm it "
                          "(\"confirm\": true) after the look.");
        return false;
    }
    int status = 0;
    std::string message;
    if (!image_in_dir(s, name, image, status, message)) {
        refused(res, status, message);
        return false;
    }
    return claim_reader(res, c);
}

void reader_look(server_state &s, const httplib::Request &req, httplib::Response &res)
{
    json body;
    std::string name;
    std::vector<uint8_t> image;
    claim c;
    if (!image_request(s, req, res, false, body, name, image, c))
        return;
    opened_link l;
    std::string error, failure;
    if (!l.open(error))
        return refused(res, 503, error);
    card_restore state(name, image.data());
    if (!state.look(*l.card, *l.link, failure)) {
        std::string words = l.close();
        return refused(res, 503, with_words(one_message(failure), words));
    }
    std::string words = l.close();
    answer(res, 200,
           {{"ok", true},
            {"text", state.look_text(true)},
            {"differ", state.looked_differing()},
            {"looked", state.looked()},
            {"message", with_words("Looked at the card.", words)}});
}

void reader_write(server_state &s, const httplib::Request &req, httplib::Response &res)
{
    json body;
    std::string name;
    std::vector<uint8_t> image;
    claim c;
    if (!image_request(s, req, res, true, body, name, image, c))
        return;
    auto lock = std::make_shared<dir_lock>();
    std::string error;
    if (int st = lock->take(s, error))
        return refused(res, st, error);
    start_job(s, std::move(c), lock, res,
              [name, image](job &j, server_state &state) { return write_job(j, state, name, image); });
}

std::string event_text(const char *kind, const json &data)
{
    return std::string("event: ") + kind + "\ndata: " + data.dump(-1, ' ', false, json::error_handler_t::replace) + "\n\n";
}

void job_events(const httplib::Request &req, httplib::Response &res)
{
    int id = std::atoi(req.get_param_value("job").c_str());
    std::shared_ptr<job> j;
    {
        std::lock_guard<std::mutex> hold(reader().m);
        auto it = reader().jobs.find(id);
        if (it != reader().jobs.end())
            j = it->second;
    }
    if (!j)
        return refuse(res, 404, "There is no such job.");
    res.set_header("Cache-Control", "no-store");
    auto sent = std::make_shared<long>(-1);
    res.set_chunked_content_provider("text/event-stream", [j, sent](std::size_t, httplib::DataSink &sink) {
        std::unique_lock<std::mutex> hold(j->m);
        // Waits a while at a time, so that a page gone away, or the server's
        // end, is seen.
        j->changed.wait_for(hold, std::chrono::milliseconds(500), [&]() { return j->step != *sent; });
        if (!sink.is_writable())
            return false;
        if (j->step == *sent) {
            hold.unlock();
            static const std::string waiting = ": waiting\n\n";
            return sink.write(waiting.data(), waiting.size());
        }
        *sent = j->step;
        std::string text = event_text("progress", {{"done", j->done}, {"total", j->total}, {"what", j->what}});
        if (j->ended)
            text += event_text("end", {{"ok", j->ok}, {"message", j->message}});
        bool ended = j->ended;
        hold.unlock();
        if (!sink.write(text.data(), text.size()))
            return false;
        if (ended)
            sink.done();
        return true;
    });
}

} // namespace

void set_reader_settings(const card_settings &card)
{
    reader().card = card;
    reader().set = true;
}

const char *const READER_CARD = "card:";

int with_reader_place(const server_state &s, const std::function<void(card_place &, card_file &)> &step,
                      std::string &message)
{
    int status = 200;
    std::string failure;
    int opened = with_reader_card(
        s,
        [&](card_link &link, frame_card &card) {
            const bus_settings *bus = link.bus();
            card_place place(card, bus ? "the card in controller port " + std::to_string(bus->con_port) + ", tap " +
                                             std::string(1, static_cast<char>('@' + bus->tap))
                                       : std::string("the card in the card reader"));
            card_file file;
            if (!place.open(READER_CARD, file, failure)) {
                status = 503;
                return;
            }
            step(place, file);
            // What the step read is known now: the listing's copy is it.
            std::lock_guard<std::mutex> hold(reader().m);
            reader().cached = place.frames().bytes();
        },
        message);
    if (opened != 200)
        return opened;
    if (status != 200)
        message = failure + "." + (message.empty() ? "" : " " + message);
    return status;
}

int reader_card_file(const server_state &s, bool fresh, any_file &file, std::string &message)
{
    std::vector<uint8_t> bytes;
    {
        std::lock_guard<std::mutex> hold(reader().m);
        bytes = reader().cached;
    }
    if (fresh || bytes.empty()) {
        int status = with_reader_place(
            s,
            [](card_place &place, card_file &card) {
                // Each save's icon frames, behind its save header frame.
                const cardview::card_view directory = cardview::analyse(card.card());
                std::vector<int> frames;
                for (const cardview::save_view &v : directory.saves)
                    for (int f = 1; f <= cardview::icon_frames(directory.blocks[v.first]); f++)
                        frames.push_back(v.first * card::BLOCK_FRAMES + f);
                std::string error;
                place.fetch_frames(card, frames, error);
            },
            message);
        if (status != 200)
            return status;
        std::lock_guard<std::mutex> hold(reader().m);
        bytes = reader().cached;
    }
    file = any_file{};
    file.bytes = bytes;
    file.card.path = READER_CARD;
    file.card.on_card = true;
    file.card.image.k = container::kind::raw;
    file.card.image.card = bytes;
    resolve(file.card);
    return 200;
}

int card_named(const server_state &s, const std::string &name, any_file &file, std::string &message)
{
    if (name == READER_CARD)
        return reader_card_file(s, false, file, message);
    if (!plain_name(name)) {
        message = "Refused: give file=NAME (a file in the directory).";
        return 400;
    }
    if (!read_file_in_dir(s.dir_fd, name, false, file)) {
        message = "No card image '" + name + "' in the directory.";
        return 404;
    }
    return 200;
}

int with_reader_card(const server_state &s, const std::function<void(card_link &, frame_card &)> &step,
                     std::string &message)
{
    if (!configured()) {
        message = not_configured();
        return 409;
    }
    claim c;
    if (!c.take()) {
        message = BUSY;
        return 409;
    }
    // One card tool at a time in the directory, as kvimage on a card.
    dir_lock lock;
    if (int status = lock.take(s, message))
        return status;
    opened_link l;
    if (!l.open(message))
        return 503;
    step(*l.link, *l.card);
    message = l.close();
    return 200;
}

void end_reader_jobs(server_state &)
{
    std::vector<std::shared_ptr<job>> all;
    {
        std::lock_guard<std::mutex> hold(reader().m);
        for (auto &p : reader().jobs)
            all.push_back(p.second);
    }
    for (auto &j : all) {
        if (!j->thread.joinable())
            continue;
        j->thread.join();
        if (j == reader().running && !j->ok)
            std::fprintf(stderr, "kvweb: %s\n", j->message.c_str());
    }
}

void add_reader_routes(httplib::Server &server, server_state &s)
{
    server.Get("/api/reader", [](const httplib::Request &, httplib::Response &res) {
        bool busy;
        {
            std::lock_guard<std::mutex> hold(reader().m);
            busy = reader().busy;
        }
        json body = {{"configured", configured()}, {"name", reader_name()}, {"busy", busy}};
        if (!configured())
            body["message"] = not_configured();
        answer(res, 200, body);
    });
    // The card in the reader as GET /api/card gives a file: its listing,
    // read now.
    server.Get("/api/reader/card", [&s](const httplib::Request &, httplib::Response &res) {
        any_file file;
        std::string message;
        int status = reader_card_file(s, true, file, message);
        if (status != 200)
            return refused(res, status, message);
        res.set_header("Cache-Control", "no-store");
        res.set_content(file_listing_json(file, READER_CARD), "application/json");
    });
    server.Post("/api/reader/read",
                [&s](const httplib::Request &req, httplib::Response &res) { reader_read(s, req, res); });
    server.Post("/api/reader/look",
                [&s](const httplib::Request &req, httplib::Response &res) { reader_look(s, req, res); });
    server.Post("/api/reader/write",
                [&s](const httplib::Request &req, httplib::Response &res) { reader_write(s, req, res); });
    server.Get("/api/events", [](const httplib::Request &req, httplib::Response &res) { job_events(req, res); });
}
