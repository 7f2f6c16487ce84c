// Fault-injection soak: the real kvsave and kvload, run many times on the
// simulated card with faults drawn from fixed seeds (frames that fail,
// DATA bits that flip, ACK pulses that never come, the card pulled out in
// the middle of a transfer). Whatever goes wrong on the bus, no image is
// ever lost:
//   kvsave  either "Done.", status 0 and temp.mc equal to the card byte
//           for byte, or "Failed! ...", status 1 and the earlier temp.mc
//           exactly as it was;
//   kvload  temp.mc is gone only if the card equals the image it held, the
//           card equals the image whenever the status is 0, "Failed! ..."
//           comes with status 1, and temp.mc itself is never changed; the
//           card holds its old bytes, the image, or exactly the mix the
//           last line names (also when a signal ends the run at a random
//           moment), and the backup of the card is whole or absent.
//
// The same soaks run on the simulated card reader (the reader's firmware on
// a pseudo-terminal, driving the same simulated card), where half the runs
// also meet a fault of the reader itself: a reset in the middle of a frame,
// bytes lost on the line, a byte damaged on the line (lasting, or passing).
//
// Another soak is about the files around the tools rather than the bus:
// links, hard links, FIFOs and directories standing at temp.mc and
// ~temp.mc, a full disk, and two tools running in the same directory at
// once. No image may be lost or wrongly replaced: an earlier temp.mc
// survives every failure, a dump that says "Done." is in temp.mc, a file
// a link points to is never written, and kvload never deletes a temp.mc
// the card does not hold.
//
// The runs are the same on every machine (each run's fault seeds and choice
// of faults come from a fixed seed and the run's number). KORVANE_SOAK_RUNS=N
// makes each soak N runs long instead of the default. Each soak is cut into
// parts, a test each, which run side by side: ten runs a part by default.
#include "card_image.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <functional>
#include <set>
#include <sys/syscall.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Under AddressSanitizer the programs are built the same way and run many
// times slower (a restore polls the ACK line some ten million times), so
// the default is shorter there.
#if defined(__SANITIZE_ADDRESS__)
constexpr int DEFAULT_RUNS = 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr int DEFAULT_RUNS = 20;
#else
constexpr int DEFAULT_RUNS = 120;
#endif
#else
constexpr int DEFAULT_RUNS = 120;
#endif

int soak_runs()
{
    const char *text = std::getenv("KORVANE_SOAK_RUNS");
    if (!text || !*text)
        return DEFAULT_RUNS;
    long n = std::strtol(text, nullptr, 10);
    return n > 0 && n < 10000000 ? static_cast<int>(n) : DEFAULT_RUNS;
}

// The runs of each soak, from the runs asked for.
int bus_runs(int runs) { return runs; }
// A quarter as many on the card reader: a reader's run costs more (a
// process, a pseudo-terminal, and a timeout for each frame a reader fault
// cut short).
int reader_runs(int runs) { return (runs + 3) / 4; }
int file_runs(int runs) { return runs / 2 > 20 ? runs / 2 : 20; }

// A soak's parts: one for every ten runs of its default length.
constexpr int RUNS_PER_PART = 10;
int parts(int (*soak_length)(int)) { return (soak_length(DEFAULT_RUNS) + RUNS_PER_PART - 1) / RUNS_PER_PART; }

// The runs of part `part` of the soak.
struct run_range {
    int first, end;
};
run_range runs_of_part(int part, int (*soak_length)(int))
{
    const int runs = soak_length(soak_runs()), n = parts(soak_length);
    return {part * runs / n, (part + 1) * runs / n};
}

// One run's faults. Rates are per million (DATA bits driven by the card,
// ACK pulses, frames); they are chosen so that a whole card transfer
// (about 1.15 million DATA bits, 142 000 ACKs, 1024 frames) meets one or a
// few faults: most runs are hit, and almost never by two faults in the
// same frame.
struct fault_plan {
    const char *kind;
    uint32_t seed = 0;
    uint32_t flip = 0, drop_ack = 0, fail_frames = 0;
    uint64_t pull_after = 0;
    std::string reader_fault; // on the card reader: ",reset-at=F" and the like, or ""
};

// On the card reader, every other run also meets a fault of the reader:
// one that strikes each time its frame is asked for, or (half of them) one
// that passes, which a read again gets past.
void draw_reader_fault(std::mt19937 &rng, int run, fault_plan &p)
{
    static const char *const kinds[] = {",reset-at=", ",lose-at=", ",flip-at="};
    if (run % 2)
        p.reader_fault = kinds[rng() % 3] + std::to_string(rng() % 1024) + (rng() % 2 ? ",once=1" : "");
}

// The kinds in turn, with the rates drawn from `rng`. `transfer_bytes` is
// the number of bytes of a whole card transfer, for a pull-out anywhere in
// it (and now and then just after it).
fault_plan draw_plan(std::mt19937 &rng, int run, uint64_t transfer_bytes)
{
    fault_plan p;
    p.seed = static_cast<uint32_t>(rng() % 0x7FFFFFFF);
    switch (run % 5) {
    case 0:
        p.kind = "failed frames";
        p.fail_frames = static_cast<uint32_t>(1000 + rng() % 2000);
        break;
    case 1:
        p.kind = "flipped DATA bits";
        p.flip = static_cast<uint32_t>(1 + rng() % 3);
        break;
    case 2:
        p.kind = "missing ACKs";
        p.drop_ack = static_cast<uint32_t>(10 + rng() % 40);
        break;
    case 3:
        p.kind = "card pulled out";
        p.pull_after = 1 + rng() % (transfer_bytes + transfer_bytes / 10);
        break;
    default:
        p.kind = "all at once";
        p.fail_frames = static_cast<uint32_t>(rng() % 1000);
        p.flip = static_cast<uint32_t>(rng() % 2);
        p.drop_ack = static_cast<uint32_t>(rng() % 20);
        p.pull_after = rng() % 2 ? 1 + rng() % (transfer_bytes * 2) : 0;
        break;
    }
    return p;
}

// The card's fault options (",seed=...,fault-log=PATH").
std::string card_faults(const fault_plan &p, bool writes, const std::string &log)
{
    std::string d = ",seed=" + std::to_string(p.seed);
    if (p.flip)
        d += ",flip=" + std::to_string(p.flip);
    if (p.drop_ack)
        d += ",drop-ack=" + std::to_string(p.drop_ack);
    if (p.fail_frames)
        // A restore reads the whole card before it writes: its reads fail too.
        d += std::string(writes ? ",fail-writes=" + std::to_string(p.fail_frames) + ",fail-reads=" : ",fail-reads=") +
             std::to_string(p.fail_frames);
    if (p.pull_after)
        d += ",pull-after=" + std::to_string(p.pull_after);
    return d + ",fault-log=" + log;
}

struct figures {
    int runs = 0;
    int runs_hit = 0;       // runs in which at least one fault was injected
    int succeeded = 0;      // status 0
    int failed = 0;         // status 1 with "Failed! "
    long faults = 0;
    std::map<std::string, long> by_kind; // from the fault log: flip, drop-ack, fail-read, ...
    std::map<std::string, std::pair<int, int>> by_plan; // fault plan kind: runs, of them succeeded
    int retried = 0;        // of the runs that succeeded, those that needed frames read again
    long frames_retried = 0;
    int images_lost = 0;    // an invariant broken: the run lost or corrupted an image
    int reader_faults = 0;  // runs with a fault of the card reader (not in the card's fault log)
    int blind_checksum = 0; // of those, dumps whose wrong frames all still had a right XOR checksum

    // The card's faults of one run, from its fault log; how many there were.
    long count_log(const std::string &log_path)
    {
        std::ifstream log(log_path);
        std::string kind;
        long detail = 0, here = 0;
        while (log >> kind >> detail) {
            by_kind[kind]++;
            here++;
        }
        faults += here;
        runs_hit += here > 0;
        std::remove(log_path.c_str());
        return here;
    }
    // A reader fault of a run whose card met `card_faults` faults.
    void count_reader_fault(const fault_plan &p, long card_faults)
    {
        if (p.reader_fault.empty())
            return;
        reader_faults++;
        runs_hit += card_faults == 0;
        bool once = p.reader_fault.find(",once=1") != std::string::npos;
        by_kind["reader" + p.reader_fault.substr(0, p.reader_fault.find('=')) + (once ? " once" : "")]++;
    }
    std::string summary(const char *tool) const
    {
        std::string s = std::string(tool) + " soak: " + std::to_string(runs) + " runs (" + std::to_string(succeeded) +
                        " succeeded, " + std::to_string(retried) + " of them with " + std::to_string(frames_retried) +
                        " frames retried, " + std::to_string(failed) + " failed cleanly, " + std::to_string(runs_hit) +
                        " hit by faults), " + std::to_string(faults) + " faults injected (";
        bool first = true;
        for (const auto &[kind, count] : by_kind) {
            s += (first ? "" : ", ") + kind + " " + std::to_string(count);
            first = false;
        }
        if (reader_faults)
            s += "; " + std::to_string(reader_faults) + " runs with a reader fault";
        s += "), images lost: " + std::to_string(images_lost) + " (wrong dumps with right checksums: " +
             std::to_string(blind_checksum) + ")\n  succeeded by fault plan:";
        for (const auto &[kind, counts] : by_plan)
            s += " " + kind + " " + std::to_string(counts.second) + "/" + std::to_string(counts.first) + ";";
        return s + "\n";
    }
    void record() const
    {
        ::testing::Test::RecordProperty("runs", runs);
        ::testing::Test::RecordProperty("runs_hit_by_faults", runs_hit);
        ::testing::Test::RecordProperty("faults_injected", static_cast<int>(faults));
        ::testing::Test::RecordProperty("images_lost", images_lost);
        ::testing::Test::RecordProperty("runs_that_retried_frames", retried);
    }
};

// Prints and records the figures of a soak and checks them: no image lost,
// and, for the soak to mean something, most runs met a fault and both
// endings occurred.
void report(const figures &fig, const char *tool)
{
    std::string text = fig.summary(tool);
    std::printf("%s", text.c_str());
    fig.record();
    EXPECT_EQ(fig.images_lost, 0);
    EXPECT_GT(fig.runs_hit * 4, fig.runs * 3) << text;
    if (fig.runs >= RUNS_PER_PART) {
        EXPECT_GT(fig.succeeded, 0) << text;
        EXPECT_GT(fig.failed, 0) << text;
    }
}

std::string as_text(const cardimg::image &img) { return std::string(img.begin(), img.end()); }

// Frames of `got` that differ from `want`, and whether every one of them
// would still pass the card's XOR checksum (the differences XOR to zero).
struct frame_diff {
    int frames = 0;
    bool checksum_blind = true;
};
frame_diff compare_frames(const std::string &want, const std::string &got)
{
    frame_diff d;
    if (want.size() != got.size()) {
        d.frames = -1;
        d.checksum_blind = false;
        return d;
    }
    for (std::size_t f = 0; f < want.size(); f += cardimg::FRAME_BYTES) {
        unsigned char x = 0;
        bool differs = false;
        for (std::size_t i = f; i < f + cardimg::FRAME_BYTES; i++) {
            x ^= static_cast<unsigned char>(want[i] ^ got[i]);
            differs |= want[i] != got[i];
        }
        if (differs) {
            d.frames++;
            d.checksum_blind &= x == 0;
        }
    }
    return d;
}

bool says_failed(const std::string &out) { return out.find("Failed! ") != std::string::npos; }

// Frames read again: a failed frame read is tried again, up to three times,
// and a run that succeeded only so ends with "N frame(s) retried.". The
// count it gives, or 0 without that line; the line itself is cut off `out`.
int retried_frames(std::string &out)
{
    static const std::regex line(R"((?:^|\n)([0-9]+) frames? retried\.\n$)");
    std::smatch m;
    if (!std::regex_search(out, m, line))
        return 0;
    int n = std::stoi(m[1].str());
    out.erase(static_cast<std::size_t>(m.position(1)));
    return n;
}

std::string tail(const std::string &out)
{
    return out.size() > 600 ? "..." + out.substr(out.size() - 600) : out;
}

// Card positions: every controller port (their lines sit on different
// register bits) and every multitap slot.
std::string draw_place(std::mt19937 &rng, std::string &con, std::string &tap)
{
    con = std::to_string(1 + rng() % 8);
    tap = std::string(1, static_cast<char>('A' + rng() % 4));
    return con + tap;
}

struct soak : ::testing::Test {
    temp_dir dir;
    std::string work = dir.file("work");
    std::string card = dir.file("card.mcr");
    std::string log = dir.file("faults.log");
    bool on_reader = false; // the simulated card reader instead of the simulated adapter

    void SetUp() override { ASSERT_EQ(mkdir(work.c_str(), 0755), 0); }
    std::string in_work(const std::string &name) const { return work + "/" + name; }

    // The adapter's card sits at a drawn controller port and slot; the
    // reader has one card and no bus settings. The frame timeout is short,
    // as the reader's faults end in silence: a frame answered late on a busy
    // machine only fails a run cleanly. The wait for the board at the open
    // is generous, for a reader that cannot be opened stops the tool with
    // an error rather than a failed run.
    tool_result run_on_card(const char *program, std::mt19937 &rng, const fault_plan &plan, bool writes,
                            const std::function<void(pid_t)> &on_start = {})
    {
        tool_invocation inv;
        if (on_reader) {
            inv.argv = {program};
            inv.env = {"KORVANE_PORT=serial-sim:card=" + card + card_faults(plan, writes, log) + plan.reader_fault +
                       ",timeout=200,ready=10000"};
        } else {
            std::string con, tap;
            std::string place = draw_place(rng, con, tap);
            inv.argv = {program, "-lpt", "1", "-con", con, "-tap", tap, "-del", "1"};
            inv.env = {"KORVANE_PORT=sim:card@" + place + "=" + card + card_faults(plan, writes, log)};
        }
        inv.dir = work;
        inv.on_start = on_start;
        return run_tool(inv);
    }
    void kvsave_soak(run_range runs);
    void kvload_soak(run_range runs);
};

// One part of a soak: the test's parameter is the part's number.
struct soak_part : soak, ::testing::WithParamInterface<int> {
};
struct soak_on_bus : soak_part {
};
struct soak_on_reader : soak_part {
    soak_on_reader() { on_reader = true; }
};
struct soak_of_files : soak_part {
};

// A violation: reported with the run's details, counted as a lost image.
#define LOST(fig, run, plan, result, what)                                                                        \
    do {                                                                                                           \
        (fig).images_lost++;                                                                                       \
        ADD_FAILURE() << "run " << (run) << " (" << (plan).kind << ", seed " << (plan).seed << "): " << (what)     \
                      << "\nstatus " << (result).status << ((result).timed_out ? " (timed out)" : "") << "\n"                              \
                      << tail((result).out) << (result).err;                                                      \
    } while (0)

void soak::kvsave_soak(run_range runs)
{
    const uint64_t transfer = 1024ull * 140; // bytes of a whole card read
    figures fig;
    for (int run = runs.first; run < runs.end; run++) {
        std::mt19937 rng(20240611u + static_cast<uint32_t>(run));
        fault_plan plan = draw_plan(rng, run, transfer);
        if (on_reader)
            draw_reader_fault(rng, run, plan);
        // A different card every few runs, and always a different earlier image.
        const uint32_t seed = static_cast<uint32_t>(run);
        cardimg::image image = run % 3 == 0 ? cardimg::random(seed) : run % 3 == 1 ? cardimg::demo() : cardimg::untidy(seed);
        ASSERT_TRUE(cardimg::write_file(card, image));
        const std::string earlier = as_text(cardimg::random(1000000 + seed));
        write_file(in_work("temp.mc"), earlier);
        if (run % 4 == 0)
            write_file(in_work("~temp.mc"), "left over by an earlier failed dump");
        tool_result r = run_on_card("kvsave", rng, plan, false);
        fig.runs++;
        fig.count_reader_fault(plan, fig.count_log(log));
        int retried = r.status == 0 ? retried_frames(r.out) : 0;
        fig.retried += retried > 0;
        fig.frames_retried += retried;

        std::string now = file_exists(in_work("temp.mc")) ? read_file(in_work("temp.mc")) : "(no temp.mc)";
        fig.by_plan[plan.kind].first++;
        if (r.status == 0 && !says_failed(r.out) && r.out.size() >= 6 && r.out.substr(r.out.size() - 6) == "Done.\n") {
            fig.succeeded++;
            fig.by_plan[plan.kind].second++;
            if (now != as_text(image)) {
                frame_diff d = compare_frames(as_text(image), now);
                fig.blind_checksum += d.checksum_blind && d.frames > 0;
                LOST(fig, run, plan, r,
                     "a dump said success but temp.mc differs from the card in " + std::to_string(d.frames) +
                         " frames" + (d.checksum_blind ? " (each with a right XOR checksum)" : ""));
            }
            if (file_exists(in_work("~temp.mc")))
                LOST(fig, run, plan, r, "~temp.mc left behind by a successful dump");
        } else if (r.status == 1 && says_failed(r.out)) {
            fig.failed++;
            if (now != earlier)
                LOST(fig, run, plan, r, "a failed dump changed the earlier temp.mc");
        } else {
            LOST(fig, run, plan, r, "neither a clean success nor a clean failure");
        }
    }
    report(fig, on_reader ? "kvsave on the card reader" : "kvsave");
}

// Where a restore that did not finish left the card, as its last lines say.
// Every frame is checked against the image (`image`) and the card as it was
// (`old`): the line must name exactly what the card holds.
std::string check_card_against_line(const std::string &out, int status, const std::string &old,
                                    const std::string &image, const std::string &on_card)
{
    const int frames = static_cast<int>(old.size() / cardimg::FRAME_BYTES);
    auto frame = [](const std::string &card, int f) { return card.substr(static_cast<std::size_t>(f) * 128, 128); };
    auto is_old = [&](int f) { return frame(on_card, f) == frame(old, f); };
    auto is_new = [&](int f) { return frame(on_card, f) == frame(image, f); };
    // Frames below `from` hold the image, frames above `to` their old bytes,
    // those between either.
    auto mix = [&](int from, int to) -> std::string {
        for (int f = 0; f < frames; f++) {
            bool ok = f < from ? is_new(f) : f > to ? is_old(f) : is_new(f) || is_old(f);
            if (!ok)
                return "frame " + std::to_string(f) + " is neither what the line says nor what the card held";
        }
        return "";
    };
    std::smatch m;
    if (status == 0)
        return on_card == image ? "" : "a restore said success but the card differs from the image";
    if (out.find("Nothing was written; the card and") != std::string::npos ||
        out.find("Stopped before anything was written to the card") != std::string::npos)
        return on_card == old ? "" : "the line says nothing was written, but the card changed";
    if (std::regex_search(out, m, std::regex(R"(; frame ([0-9]+) \(frame [0-9]+ of block [0-9]+\) may hold either)")))
        return mix(std::stoi(m[1]), std::stoi(m[1]));
    if (std::regex_search(out, m, std::regex(R"(Stopped while writing block ([0-9]+): )")))
        return mix(std::stoi(m[1]) * 64, std::stoi(m[1]) * 64 + 63);
    if (out.find("Stopped while checking the card") != std::string::npos ||
        out.find("Stopped at the end") != std::string::npos ||
        out.find("The card could not be read back, so the restore is not proven") != std::string::npos)
        return on_card == image ? "" : "every differing frame was said written, but the card differs from the image";
    if (std::regex_search(out, m, std::regex(R"(The card does not hold what '[^']*' holds \(blocks? ([0-9, ]+)\))"))) {
        std::set<int> named;
        std::string list = m[1];
        for (std::size_t at = 0; at < list.size();) {
            named.insert(std::stoi(list.substr(at)));
            at = list.find(", ", at);
            at = at == std::string::npos ? list.size() : at + 2;
        }
        for (int f = 0; f < frames; f++)
            if (!named.count(f / 64) && !is_new(f))
                return "frame " + std::to_string(f) + " differs from the image outside the blocks the line names";
        return "";
    }
    if (status >= 128) { // no line (SIGKILL, or a signal before the tool was ready): a prefix of the frames written
        int first_old = 0;
        while (first_old < frames && is_new(first_old))
            first_old++;
        return mix(first_old, first_old);
    }
    return "no line says what the card holds";
}

void soak::kvload_soak(run_range runs)
{
    // The look, the whole card read, the writes and their read-back.
    const uint64_t transfer = 1024ull * (140 + 138 + 140);
    figures fig;
    int killed = 0, backups = 0;
    std::map<std::string, int> endings;
    for (int run = runs.first; run < runs.end; run++) {
        std::mt19937 rng(19941203u + static_cast<uint32_t>(run));
        fault_plan plan = draw_plan(rng, run, transfer);
        if (on_reader)
            draw_reader_fault(rng, run, plan);
        const std::string image =
            as_text(run % 2 ? cardimg::demo() : cardimg::random_card(static_cast<uint32_t>(run)));
        // The card before: near the image (few frames to write) or unlike it
        // in every frame.
        const cardimg::image old_card = run % 4 < 2 ? cardimg::untidy(500000 + static_cast<uint32_t>(run))
                                                    : cardimg::random_card(600000 + static_cast<uint32_t>(run));
        ASSERT_TRUE(cardimg::write_file(card, old_card));
        write_file(in_work("temp.mc"), image);
        // Every third run is ended by a signal at a random moment of the
        // restore (it takes about a third of a second on the adapter).
        const int signals[] = {SIGINT, SIGTERM, SIGKILL};
        const int sig = run % 3 == 2 ? signals[rng() % 3] : 0;
        const unsigned delay_us = static_cast<unsigned>(rng() % (on_reader ? 3000000 : 400000));
        std::thread killer;
        std::atomic<int> pidfd{-1};
        auto on_start = [&](pid_t pid) {
            if (!sig)
                return;
            // A pidfd: the signal never reaches another process that got the number later.
            pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
            killer = std::thread([&pidfd, sig, delay_us] {
                usleep(delay_us);
                syscall(SYS_pidfd_send_signal, pidfd.load(), sig, nullptr, 0);
            });
        };
        tool_result r = run_on_card("kvload", rng, plan, true, on_start);
        if (killer.joinable())
            killer.join();
        if (pidfd >= 0)
            close(pidfd);
        fig.runs++;
        killed += r.status >= 128;
        long card_faults_here = fig.count_log(log);
        fig.count_reader_fault(plan, card_faults_here);
        fig.runs_hit += r.status >= 128 && card_faults_here == 0 && plan.reader_fault.empty(); // the signal was its fault
        int retried = r.status == 0 ? retried_frames(r.out) : 0;
        fig.retried += retried > 0;
        fig.frames_retried += retried;

        const std::string on_card = read_file(card);
        const std::string old = as_text(old_card);
        const bool kept = file_exists(in_work("temp.mc"));
        fig.by_plan[plan.kind].first++;
        if (r.status == 0 && !says_failed(r.out)) {
            fig.succeeded++;
            fig.by_plan[plan.kind].second++;
        } else if ((r.status == 1 && says_failed(r.out)) || r.status >= 128) {
            fig.failed++;
        } else {
            LOST(fig, run, plan, r, "neither a clean success nor a clean failure");
        }
        std::string wrong = check_card_against_line(r.out, r.status, old, image, on_card);
        if (!wrong.empty())
            LOST(fig, run, plan, r, wrong);
        endings[r.status == 0 ? "restored" : r.status >= 128 ? "stopped by a signal"
                 : r.out.find("Nothing was written") != std::string::npos ? "stopped before a write"
                                                                          : "stopped part way"]++;
        if (!kept && on_card != image)
            LOST(fig, run, plan, r, "temp.mc deleted while the card does not hold it");
        if (kept && read_file(in_work("temp.mc")) != image)
            LOST(fig, run, plan, r, "temp.mc was changed");
        if (kept && r.status == 0)
            LOST(fig, run, plan, r, "a complete restore kept temp.mc");
        // The backup: whole or absent, one at most, never anything else left.
        int made = 0;
        for (const auto &entry : std::filesystem::directory_iterator(work)) {
            const std::string name = entry.path().filename();
            if (name == "temp.mc" || name == "korvane.cfg")
                continue;
            // SIGKILL while the settings file was being written leaves its
            // scratch file; nothing can remove it, and it holds no card.
            if (name.rfind("~korvane.cfg.", 0) == 0 && r.status == 128 + SIGKILL) {
                std::filesystem::remove(entry.path());
                continue;
            }
            if (name.rfind("kvload-backup-", 0) == 0 && read_file(entry.path()) == old) {
                made++;
            } else {
                LOST(fig, run, plan, r, "'" + name + "' left in the directory, not a whole backup of the card");
            }
            std::filesystem::remove(entry.path());
        }
        backups += made;
        if (made > 1)
            LOST(fig, run, plan, r, "more than one backup of one card");
        if (r.status != 0 && r.out.find("Nothing was written") == std::string::npos && r.status < 128 && made == 0)
            LOST(fig, run, plan, r, "the card was written without a backup");
    }
    std::string text = std::to_string(killed) + " runs ended by a signal, " + std::to_string(backups) +
                       " whole backups;";
    for (const auto &[how, count] : endings)
        text += " " + how + " " + std::to_string(count) + ";";
    std::printf("%s\n", text.c_str());
    report(fig, on_reader ? "kvload on the card reader" : "kvload");
}

TEST_P(soak_on_bus, kvsave_under_faults_keeps_the_earlier_image_or_makes_an_exact_one)
{
    kvsave_soak(runs_of_part(GetParam(), bus_runs));
}

TEST_P(soak_on_bus, kvload_under_faults_deletes_the_image_only_once_the_card_holds_it)
{
    kvload_soak(runs_of_part(GetParam(), bus_runs));
}

TEST_P(soak_on_reader, kvsave_under_faults_keeps_the_earlier_image_or_makes_an_exact_one)
{
    kvsave_soak(runs_of_part(GetParam(), reader_runs));
}

TEST_P(soak_on_reader, kvload_under_faults_deletes_the_image_only_once_the_card_holds_it)
{
    kvload_soak(runs_of_part(GetParam(), reader_runs));
}

INSTANTIATE_TEST_SUITE_P(part, soak_on_bus, ::testing::Range(0, parts(bus_runs)));
INSTANTIATE_TEST_SUITE_P(part, soak_on_reader, ::testing::Range(0, parts(reader_runs)));

// --- the file side -------------------------------------------------------------

// What stands in the way of a run, in turn.
enum class obstacle {
    link_elsewhere,  // ~temp.mc a symlink to somebody's file
    hard_link_image, // ~temp.mc a hard link to temp.mc
    link_image,      // ~temp.mc a symlink to temp.mc
    fifo,            // ~temp.mc a FIFO nobody reads
    link_dev_null,   // ~temp.mc a symlink to /dev/null
    dir_scratch,     // ~temp.mc a directory
    dir_image,       // temp.mc a directory
    full_disk,       // the disk takes only part of the dump (and of korvane.cfg)
    two_dumps,       // two kvsave of two cards at once
    dump_and_restore // kvsave of one card and kvload onto another at once
};
constexpr int OBSTACLES = 10;
const char *const obstacle_names[OBSTACLES] = {"link elsewhere", "hard link to image", "link to image",
                                               "FIFO",           "link to /dev/null",  "directory ~temp.mc",
                                               "directory temp.mc", "full disk",       "two dumps",
                                               "dump and restore"};

struct file_figures {
    int runs = 0, tool_runs = 0, succeeded = 0, failed = 0, refused_busy = 0, images_lost = 0;
    std::map<std::string, std::pair<int, int>> by_obstacle; // runs, of them with a tool that succeeded
};

bool said_done(const tool_result &r)
{
    return r.status == 0 && !says_failed(r.out) && r.out.size() >= 6 && r.out.substr(r.out.size() - 6) == "Done.\n";
}
bool said_busy(const tool_result &r)
{
    return r.status == 1 && r.out.find("Another kvsave or kvload is running in this directory") != std::string::npos;
}
// A clean ending: success, or status 1 with a line that says what stopped it.
bool clean(const tool_result &r)
{
    return !r.timed_out && (said_done(r) || (r.status == 0 && r.out.find("Deleting 'temp.mc'") != std::string::npos) ||
                            (r.status == 1 && (says_failed(r.out) || r.out.find("Error") != std::string::npos ||
                                             r.out.find("Unable to") != std::string::npos)));
}
bool is_regular(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

TEST_P(soak_of_files, the_files_around_the_tools_lose_no_image)
{
    const run_range runs = runs_of_part(GetParam(), file_runs);
    file_figures fig;
    const std::string other = dir.file("other.mcr"), victim = dir.file("victim");
    for (int run = runs.first; run < runs.end; run++) {
        std::mt19937 rng(20261225u + static_cast<uint32_t>(run));
        const obstacle what = static_cast<obstacle>(run % OBSTACLES);
        const std::string name = obstacle_names[run % OBSTACLES];
        std::filesystem::remove_all(work);
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        const std::string image = as_text(cardimg::random(3000000 + static_cast<uint32_t>(run)));
        const std::string second = as_text(run % 2 ? cardimg::demo() : cardimg::untidy(static_cast<uint32_t>(run)));
        const std::string earlier = as_text(cardimg::random(4000000 + static_cast<uint32_t>(run)));
        ASSERT_TRUE(cardimg::write_file(card, cardimg::image(image.begin(), image.end())));
        ASSERT_TRUE(cardimg::write_file(other, cardimg::image(second.begin(), second.end())));
        write_file(in_work("temp.mc"), earlier);
        write_file(victim, "somebody's file");
        // Every other run the card fails somewhere; each obstacle meets a
        // failing card every other round.
        const bool faulty = (run + run / OBSTACLES) % 2 == 1;
        const std::string fault = faulty ? ",fail-read=" + std::to_string(rng() % 1024) : "";
        long long room = 0;
        switch (what) {
        case obstacle::link_elsewhere: ASSERT_EQ(symlink(victim.c_str(), in_work("~temp.mc").c_str()), 0); break;
        case obstacle::hard_link_image: ASSERT_EQ(link(in_work("temp.mc").c_str(), in_work("~temp.mc").c_str()), 0); break;
        case obstacle::link_image: ASSERT_EQ(symlink("temp.mc", in_work("~temp.mc").c_str()), 0); break;
        case obstacle::fifo: ASSERT_EQ(mkfifo(in_work("~temp.mc").c_str(), 0644), 0); break;
        case obstacle::link_dev_null: ASSERT_EQ(symlink("/dev/null", in_work("~temp.mc").c_str()), 0); break;
        case obstacle::dir_scratch: ASSERT_EQ(mkdir(in_work("~temp.mc").c_str(), 0755), 0); break;
        case obstacle::dir_image:
            std::filesystem::remove(in_work("temp.mc"));
            ASSERT_EQ(mkdir(in_work("temp.mc").c_str(), 0755), 0);
            write_file(in_work("temp.mc/inside"), earlier);
            break;
        case obstacle::full_disk: room = static_cast<long long>(rng() % (131072 + 8192)); break;
        default: break;
        }
        auto invocation = [&](const char *program, const std::string &device) {
            tool_invocation inv = on_sim(program, device, work, {"-lpt", "1", "-con", "1", "-del", "1"});
            inv.file_size_limit = room;
            inv.timeout_seconds = 30;
            return inv;
        };
        std::vector<tool_result> results;
        if (what == obstacle::two_dumps || what == obstacle::dump_and_restore) {
            const bool restore = what == obstacle::dump_and_restore;
            if (restore)
                write_file(in_work("temp.mc"), earlier);
            tool_result a, b;
            std::thread first([&] { a = run_tool(invocation("kvsave", "card@1A=" + card + fault)); });
            std::thread second_run(
                [&] { b = run_tool(invocation(restore ? "kvload" : "kvsave", "card@1A=" + other)); });
            first.join();
            second_run.join();
            results = {a, b};
        } else {
            results = {run_tool(invocation("kvsave", "card@1A=" + card + fault))};
        }
        fig.runs++;
        fig.by_obstacle[name].first++;
        bool any_done = false;
        for (const tool_result &r : results) {
            fig.tool_runs++;
            fig.refused_busy += said_busy(r);
            if (r.status == 0)
                fig.succeeded++, any_done = true;
            else
                fig.failed++;
        }
        fig.by_obstacle[name].second += any_done;

        auto lost = [&](const std::string &why) {
            fig.images_lost++;
            std::string outs;
            for (const tool_result &r : results)
                outs += "status " + std::to_string(r.status) + (r.timed_out ? " (timed out)" : "") + "\n" + tail(r.out);
            ADD_FAILURE() << "run " << run << " (" << name << (faulty ? ", faulty card" : "") << "): " << why << "\n"
                          << outs;
        };
        for (const tool_result &r : results)
            if (!clean(r))
                lost("neither a clean success nor a clean failure");
        if (read_file(victim) != "somebody's file")
            lost("a file a link pointed to was written");
        const std::string now = is_regular(in_work("temp.mc")) ? read_file(in_work("temp.mc")) : "(no file)";
        const tool_result &r = results[0];
        if (what == obstacle::two_dumps) {
            const bool a = said_done(results[0]), b = said_done(results[1]);
            if (!a && !b && now != earlier)
                lost("no dump succeeded but temp.mc changed");
            if (a && !b && now != image)
                lost("temp.mc is not the dump that said Done.");
            if (b && !a && now != second)
                lost("temp.mc is not the dump that said Done.");
            if (a && b && now != image && now != second)
                lost("temp.mc is neither dump");
        } else if (what == obstacle::dump_and_restore) {
            const bool dumped = said_done(results[0]);
            const bool restored = results[1].status == 0;
            const std::string on_other = read_file(other);
            if (now != earlier && on_other != earlier && now != image)
                lost("the image temp.mc held is neither in temp.mc nor on the card it was restored to");
            if (dumped && now != image && !(restored && on_other == image && now == "(no file)"))
                lost("the dump that said Done. is gone");
            if (restored && on_other != earlier && on_other != image)
                lost("a restore that succeeded left the card holding neither image");
            if (!restored && now == "(no file)")
                lost("temp.mc deleted by a restore that failed");
        } else if (said_done(r)) {
            if (now != image)
                lost("a dump said Done. but temp.mc is not the card");
            if (file_exists(in_work("~temp.mc")))
                lost("~temp.mc left behind by a successful dump");
        } else {
            if (what == obstacle::dir_image) {
                if (read_file(in_work("temp.mc/inside")) != earlier)
                    lost("the directory named temp.mc was changed");
            } else if (now != earlier) {
                lost("a failed dump changed the earlier temp.mc");
            }
            if (is_regular(in_work("~temp.mc"))) {
                std::string left = read_file(in_work("~temp.mc"));
                if (left.empty() || left.size() % 8192 != 0 || left != image.substr(0, left.size()))
                    lost("~temp.mc after a failure is not whole blocks of the card");
            }
        }
        if (what == obstacle::full_disk && file_exists(in_work("korvane.cfg"))) {
            std::string cfg = read_file(in_work("korvane.cfg"));
            if (cfg.size() < 8 || cfg.substr(cfg.size() - 8) != "del = 3\n")
                lost("korvane.cfg was left incomplete");
        }
    }
    std::string text = "file-side soak: " + std::to_string(fig.runs) + " runs, " + std::to_string(fig.tool_runs) +
                       " tool runs (" + std::to_string(fig.succeeded) + " succeeded, " + std::to_string(fig.failed) +
                       " failed cleanly, " + std::to_string(fig.refused_busy) +
                       " of them refused as a second tool in the directory), images lost or wrongly replaced: " +
                       std::to_string(fig.images_lost) + "\n  runs with a success by obstacle:";
    for (const auto &[kind, counts] : fig.by_obstacle)
        text += " " + kind + " " + std::to_string(counts.second) + "/" + std::to_string(counts.first) + ";";
    std::printf("%s\n", text.c_str());
    ::testing::Test::RecordProperty("file_side_runs", fig.runs);
    ::testing::Test::RecordProperty("file_side_images_lost", fig.images_lost);
    EXPECT_EQ(fig.images_lost, 0) << text;
    EXPECT_GT(fig.succeeded, 0) << text;
    EXPECT_GT(fig.failed, 0) << text;
}

INSTANTIATE_TEST_SUITE_P(part, soak_of_files, ::testing::Range(0, parts(file_runs)));

} // namespace
