// A simulated reader's board on a pseudo-terminal: its firmware runs in a
// child process on one side and drives a simulated card through the
// library, as a microcontroller drives a card's pins; the tool opens the
// other side exactly as a real reader's device.
#ifndef KORVANE_SIM_PTY_BOARD_H
#define KORVANE_SIM_PTY_BOARD_H

#include "korvane.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <unistd.h>

struct pty_board {
    pid_t pid = -1;
    std::string device; // the side the tool opens
    int holder = -1;    // holds that side open until the tool has it: close it then
};

// Starts `firmware` (given the board's side; it must not return) in a child
// process with `adapter` installed as the library's port. false and a
// sentence in `error` when it cannot.
bool pty_board_start(std::unique_ptr<korv_port> adapter, const std::function<void(int)> &firmware, pty_board &board,
                     std::string &error);

// Waits a while for the firmware to end after the tool's side closed, then
// ends it.
void pty_board_reap(pid_t pid);

// Starts the board and opens the tool's side with `open(host, error)`, host's
// device being the board's; the board is reaped once the reader is closed,
// or at once when it cannot be opened. nullptr and `error` on failure.
template <class Settings, class Open>
auto pty_board_open(std::unique_ptr<korv_port> adapter, const std::function<void(int)> &firmware, Settings host,
                    Open open, std::string &error) -> decltype(open(host, error))
{
    pty_board board;
    if (!pty_board_start(std::move(adapter), firmware, board, error))
        return nullptr;
    host.device = board.device;
    auto reader = open(host, error);
    close(board.holder);
    const pid_t pid = board.pid;
    if (!reader) {
        pty_board_reap(pid);
        return nullptr;
    }
    reader->after_close = [pid] { pty_board_reap(pid); };
    return reader;
}

#endif
