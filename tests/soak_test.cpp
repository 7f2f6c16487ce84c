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
//           comes with status 1, and temp.mc itself is never changed.
//
// The runs are the same on every machine (the fault seeds and the choice of
// faults come from one fixed seed). KORVANE_SOAK_RUNS=N makes each soak N
// runs long instead of the default.
#include "card_image.h"
#include "run_tool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <sys/stat.h>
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
};

// The kinds in turn, with the rates drawn from `rng`. `transfer_bytes` is
// the number of bytes of a whole card transfer, for a pull-out anywhere in
// it (and now and then just after it).
fault_plan draw_plan(std::mt19937 &rng, int run, uint64_t transfer_bytes)
{
    fault_plan p;
    p.seed = rng() % 0x7FFFFFFF;
    switch (run % 5) {
    case 0:
        p.kind = "failed frames";
        p.fail_frames = 300 + rng() % 2700;
        break;
    case 1:
        p.kind = "flipped DATA bits";
        p.flip = 1 + rng() % 3;
        break;
    case 2:
        p.kind = "missing ACKs";
        p.drop_ack = 5 + rng() % 45;
        break;
    case 3:
        p.kind = "card pulled out";
        p.pull_after = 1 + rng() % (transfer_bytes + transfer_bytes / 10);
        break;
    default:
        p.kind = "all at once";
        p.fail_frames = rng() % 1000;
        p.flip = rng() % 2;
        p.drop_ack = rng() % 20;
        p.pull_after = rng() % 2 ? 1 + rng() % (transfer_bytes * 2) : 0;
        break;
    }
    return p;
}

// The device text behind "sim:" for a card at `place` (e.g. "3B").
std::string card_device(const std::string &place, const std::string &image, const fault_plan &p, bool writes,
                        const std::string &log)
{
    std::string d = "card@" + place + "=" + image + ",seed=" + std::to_string(p.seed);
    if (p.flip)
        d += ",flip=" + std::to_string(p.flip);
    if (p.drop_ack)
        d += ",drop-ack=" + std::to_string(p.drop_ack);
    if (p.fail_frames)
        d += std::string(writes ? ",fail-writes=" : ",fail-reads=") + std::to_string(p.fail_frames);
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
    int images_lost = 0;    // an invariant broken: the run lost or corrupted an image
    int blind_checksum = 0; // of those, dumps whose wrong frames all still had a right XOR checksum

    void count_log(const std::string &log_path)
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
    }
    std::string summary(const char *tool) const
    {
        std::string s = std::string(tool) + " soak: " + std::to_string(runs) + " runs (" + std::to_string(succeeded) +
                        " succeeded, " + std::to_string(failed) + " failed cleanly, " + std::to_string(runs_hit) +
                        " hit by faults), " + std::to_string(faults) + " faults injected (";
        bool first = true;
        for (const auto &[kind, count] : by_kind) {
            s += (first ? "" : ", ") + kind + " " + std::to_string(count);
            first = false;
        }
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
    if (fig.runs >= 20) {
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

    void SetUp() override { ASSERT_EQ(mkdir(work.c_str(), 0755), 0); }
    std::string in_work(const std::string &name) const { return work + "/" + name; }

    tool_result run_on_card(const char *program, const std::string &con, const std::string &tap, const std::string &device)
    {
        tool_invocation inv;
        inv.argv = {program, "-lpt", "1", "-con", con, "-tap", tap, "-del", "1"};
        inv.env = {"KORVANE_PORT=sim:" + device};
        inv.dir = work;
        return run_tool(inv);
    }
};

// A violation: reported with the run's details, counted as a lost image.
#define LOST(fig, run, plan, result, what)                                                                        \
    do {                                                                                                           \
        (fig).images_lost++;                                                                                       \
        ADD_FAILURE() << "run " << (run) << " (" << (plan).kind << ", seed " << (plan).seed << "): " << (what)     \
                      << "\nstatus " << (result).status << ((result).timed_out ? " (timed out)" : "") << "\n"                              \
                      << tail((result).out) << (result).err;                                                      \
    } while (0)

TEST_F(soak, kvsave_under_faults_keeps_the_earlier_image_or_makes_an_exact_one)
{
    const int runs = soak_runs();
    const uint64_t transfer = 1024ull * 140; // bytes of a whole card read
    std::mt19937 rng(20240611);
    figures fig;
    for (int run = 0; run < runs; run++) {
        fault_plan plan = draw_plan(rng, run, transfer);
        // A different card every few runs, and always a different earlier image.
        cardimg::image image = run % 3 == 0 ? cardimg::random(run) : run % 3 == 1 ? cardimg::demo() : cardimg::untidy(run);
        ASSERT_TRUE(cardimg::write_file(card, image));
        const std::string earlier = as_text(cardimg::random(1000000 + run));
        write_file(in_work("temp.mc"), earlier);
        if (run % 4 == 0)
            write_file(in_work("~temp.mc"), "left over by an earlier failed dump");
        std::string con, tap;
        std::string place = draw_place(rng, con, tap);
        tool_result r = run_on_card("kvsave", con, tap, card_device(place, card, plan, false, log));
        fig.runs++;
        fig.count_log(log);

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
    report(fig, "kvsave");
}

TEST_F(soak, kvload_under_faults_deletes_the_image_only_once_the_card_holds_it)
{
    const int runs = soak_runs();
    const uint64_t transfer = 1024ull * 138; // bytes of a whole card write
    std::mt19937 rng(19941203);
    figures fig;
    for (int run = 0; run < runs; run++) {
        fault_plan plan = draw_plan(rng, run, transfer);
        const std::string image = as_text(run % 2 ? cardimg::demo() : cardimg::random(run));
        const cardimg::image old_card = cardimg::untidy(500000 + run);
        ASSERT_TRUE(cardimg::write_file(card, old_card));
        write_file(in_work("temp.mc"), image);
        std::string con, tap;
        std::string place = draw_place(rng, con, tap);
        tool_result r = run_on_card("kvload", con, tap, card_device(place, card, plan, true, log));
        fig.runs++;
        fig.count_log(log);

        const std::string on_card = read_file(card);
        const bool kept = file_exists(in_work("temp.mc"));
        fig.by_plan[plan.kind].first++;
        if (r.status == 0 && !says_failed(r.out)) {
            fig.succeeded++;
            fig.by_plan[plan.kind].second++;
            if (on_card != image)
                LOST(fig, run, plan, r, "a restore said success but the card differs from the image");
        } else if (r.status == 1 && says_failed(r.out)) {
            fig.failed++;
        } else {
            LOST(fig, run, plan, r, "neither a clean success nor a clean failure");
        }
        if (!kept && on_card != image)
            LOST(fig, run, plan, r, "temp.mc deleted while the card does not hold it");
        if (kept && read_file(in_work("temp.mc")) != image)
            LOST(fig, run, plan, r, "temp.mc was changed");
        if (kept && r.status == 0)
            LOST(fig, run, plan, r, "a complete restore kept temp.mc");
    }
    report(fig, "kvload");
}

} // namespace
