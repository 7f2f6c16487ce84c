// A register back end on real hardware: it leaves the bus released (every
// ATT, CMD and CLK at 1) and lets go of the port on every way out of the
// process, through the exit guard (exit_guard.h).
#ifndef KORVANE_PORTS_HW_PORT_H
#define KORVANE_PORTS_HW_PORT_H

#include "exit_guard.h"
#include "link.h"

#include <string>

struct korv_hw_port : register_port {
    ~korv_hw_port() override;
    // Releases the bus and lets go of the port. Called at most once
    // with effect; must be async-signal-safe (system calls only, no
    // allocation, no locks).
    virtual void restore_now() noexcept = 0;
    // "" when the last restore_now() put everything back; otherwise one
    // sentence about the first step of it that failed.
    virtual std::string release_fault() const { return ""; }

    // The guard withdrawn, then the restore with the signals blocked.
    std::string release() final
    {
        korv_exit_release(this);
        return release_fault();
    }
};

#endif
