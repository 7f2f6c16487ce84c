// The serial reader's firmware model over whole cards: for today's paced
// writes and for writes in one burst, on a board as fast as the firmware's
// own and on one 1 ms slower after each command byte, a restore of a whole
// card (every frame written, stopping at the first that fails, as a restore
// does) and a dump, with the receive buffer's high-water mark and the
// board's time per frame and per card. The model keeps the board's time on
// what the tool sends (sim/board_line.h), so the figures are the same on
// every machine; realtime=0 lets the run go as fast as the machine does.
//
//   build-bench/bench/korvane_reader_model
#include "card_image.h"
#include "serial_sim.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

struct model_run {
    int frames_done = 0;       // frames written or read before the first failure
    long long high_water = -1; // of 63 bytes
    long long dropped = -1, given_up = -1, requests = -1;
    long long board_us = -1; // from the first frame request to the last answer
    std::string failure;
};

model_run run(const std::string &card, const std::string &report, const std::string &options, bool write)
{
    model_run r;
    std::string error;
    auto reader = serial_sim_open("card=" + card + ",model=1,realtime=0,timeout=2000,ready=10000,report=" + report +
                                      options,
                                  error);
    if (!reader) {
        r.failure = error;
        return r;
    }
    const cardimg::image image = cardimg::random_card(7);
    unsigned char data[card::FRAME_BYTES];
    for (int f = 0; f < card::CARD_FRAMES; f++) {
        const bool good = write ? reader->write_frame(f, image.data() + f * card::FRAME_BYTES).good
                                : reader->read_frame(f, data).good;
        if (!good) {
            r.failure = reader->fault();
            break;
        }
        r.frames_done++;
    }
    reader.reset(); // the firmware ends and writes its report
    FILE *in = std::fopen(report.c_str(), "r");
    if (in) {
        if (std::fscanf(in,
                        "receive buffer high-water mark: %lld of 63 bytes\nbytes dropped: %lld\nwrites given up: "
                        "%lld\nframe requests: %lld\nboard time from the first frame request to the last answer: "
                        "%lld us",
                        &r.high_water, &r.dropped, &r.given_up, &r.requests, &r.board_us) != 5)
            r.failure += " (the report could not be read)";
        std::fclose(in);
    }
    return r;
}

} // namespace

int main()
{
    char dir[] = "/tmp/korvane-reader-model-XXXXXX";
    if (!mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string card = std::string(dir) + "/card.mcr", report = std::string(dir) + "/report";
    if (!cardimg::write_file(card, cardimg::demo())) {
        std::fprintf(stderr, "cannot write %s\n", card.c_str());
        return 1;
    }
    struct row {
        const char *what;
        std::string options;
        bool write;
    } rows[] = {
        {"restore, writes paced      ", ",pace=1,board-delay=0", true},
        {"restore, writes paced      ", ",pace=1,board-delay=1", true},
        {"restore, writes in a burst ", ",pace=0,board-delay=0", true},
        {"restore, writes in a burst ", ",pace=0,board-delay=1", true},
        {"dump                       ", ",board-delay=0", false},
        {"dump                       ", ",board-delay=1", false},
        {"dump, firmware 0.5, 38400  ", ",version=0x05,baud=38400", false},
    };
    std::printf("The serial reader's firmware modelled (serial-sim:...,model=1), whole cards of 1024 frames\n\n");
    std::printf("%s board-delay  high-water  dropped  frames      per frame  per card\n", "run                        ");
    int status = 0;
    for (const row &w : rows) {
        model_run r = run(card, report, w.options, w.write);
        const std::string delay = w.options.find("board-delay=1") != std::string::npos ? "1 ms" : "0   ";
        std::printf("%s %s         %2lld of 63    %4lld     %4d/1024", w.what, delay.c_str(), r.high_water, r.dropped,
                    r.frames_done);
        if (r.frames_done == card::CARD_FRAMES && r.requests > 0)
            std::printf("   %5.1f ms    %5.1f s\n", static_cast<double>(r.board_us) / 1000.0 / static_cast<double>(r.requests),
                        static_cast<double>(r.board_us) / 1e6);
        else
            std::printf("   -          -\n");
        if (!r.failure.empty())
            std::printf("    stopped: %s\n", r.failure.c_str());
        // Only the burst on the slower board may fail.
        const bool may_fail = w.write && w.options == ",pace=0,board-delay=1";
        if ((r.frames_done == card::CARD_FRAMES) == may_fail)
            status = 1;
    }
    std::remove(card.c_str());
    std::remove(report.c_str());
    rmdir(dir);
    return status;
}
