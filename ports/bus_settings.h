// The four bus settings every card and controller call takes first, in this
// order; resolved once by the tools' start-up and fixed for the run.
#ifndef KORVANE_PORTS_BUS_SETTINGS_H
#define KORVANE_PORTS_BUS_SETTINGS_H

struct bus_settings {
    int lpt_base; // 0x378, 0x278 or 0x3BC
    int con_port; // 1..8
    int tap;      // 1..4, slot A..D
    int delay;    // 1..10 port writes a pause
};

#endif
