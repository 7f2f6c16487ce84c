// --open: the desktop's browser started on kvweb's address with xdg-open,
// the only program kvweb ever starts.
#ifndef KORVANE_WEB_OPEN_BROWSER_H
#define KORVANE_WEB_OPEN_BROWSER_H

#include <string>

// Starts `xdg-open ADDRESS` (found on PATH; no shell, the address one
// argument of its own) and does not wait for it. Its standard input is
// /dev/null, its output goes to kvweb's standard error (standard output
// carries only the address), it inherits none of kvweb's other descriptors
// (the listening socket stays kvweb's alone, whatever the browser keeps
// running), and it starts with the default signal mask and actions. False
// and a sentence in `error` when it could not be started.
bool open_in_browser(const std::string &address, std::string &error);

#endif
