// What kvimage costs as people run it: each command as a whole program on a
// card file (start-up, reading, analysing, writing and syncing included;
// the goal is under 10 ms a command), and one `kvimage list DIR` over a
// directory of 1000 cards (the goal: under 0.5 s).
//   build-bench/bench/kvimage_bench
// The files go under $TMPDIR (else /tmp): the commands that write sync
// their files, which costs what the disk costs; TMPDIR=/dev/shm measures
// kvimage alone.
#include "card_image.h"
#include "containers.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace {

std::string scratch_dir()
{
    static std::string dir = [] {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvimage-bench-XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        return mkdtemp(name.data()) ? std::string(name.data()) : std::string("/tmp");
    }();
    return dir;
}

void put(const std::string &path, const std::vector<uint8_t> &bytes)
{
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f) {
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
}

// Runs kvimage with `args` in the scratch directory, output to /dev/null.
int run(const std::vector<std::string> &args)
{
    std::vector<std::string> all = {KORVANE_BIN_DIR "/kvimage"};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    const std::string dir = scratch_dir();
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    pid_t pid;
    int status = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0)
        waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    return status;
}

void setup()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const std::string d = scratch_dir();
    const cardimg::image demo = cardimg::demo();
    put(d + "/card.mcr", demo);
    put(d + "/card.gme", container::card_file(container::kind::gme, demo.data()));
    put(d + "/card.vmp", container::card_file(container::kind::vmp, demo.data()));
    mkdir((d + "/cards").c_str(), 0777);
    for (int i = 0; i < 1000; i++) {
        char name[64];
        std::snprintf(name, sizeof name, "/cards/%04d.mcr", i);
        put(d + name, i % 3 ? demo : cardimg::untidy(static_cast<uint32_t>(i)));
    }
}

void command(benchmark::State &state, std::vector<std::string> args, bool restore_card)
{
    setup();
    const std::vector<uint8_t> demo = cardimg::demo();
    for (auto _ : state) {
        if (restore_card) {
            state.PauseTiming();
            put(scratch_dir() + "/edit.mcr", demo);
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize(run(args));
    }
}

BENCHMARK_CAPTURE(command, list, std::vector<std::string>{"list", "card.mcr"}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(command, list_json_vmp, std::vector<std::string>{"list", "--json", "card.vmp"}, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(command, check, std::vector<std::string>{"check", "card.gme"}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(command, convert_vmp, std::vector<std::string>{"convert", "--force", "card.mcr", "out.vmp"}, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(command, export_psv, std::vector<std::string>{"export", "--force", "card.mcr", "2", "out.psv"}, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(command, delete, std::vector<std::string>{"delete", "edit.mcr", "1"}, true)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(command, repair, std::vector<std::string>{"repair", "card.mcr"}, false)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(command, icons_all, std::vector<std::string>{"icons", "--all", "--force", "card.mcr", "icons"}, false)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(command, list_dir_of_1000_cards, std::vector<std::string>{"list", "cards"}, false)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);

} // namespace
