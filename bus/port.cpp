// Byte-wide port access: every outportb/inportb goes to the installed back end.
#include "korvane.h"

namespace {
korv_port *installed = nullptr;
}

void korv_port_install(korv_port *port) { installed = port; }

void outportb(unsigned short address, unsigned char value)
{
    if (installed)
        installed->out(address, value);
}

unsigned char inportb(unsigned short address)
{
    // With nothing installed every input floats high, as on an empty port.
    return installed ? installed->in(address) : 0xFF;
}
