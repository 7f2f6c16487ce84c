// The parts of kvweb's API; each adds its own routes to the server, and
// kvweb.cpp calls each once.
#ifndef KORVANE_WEB_ROUTES_H
#define KORVANE_WEB_ROUTES_H

#include "server.h"

void add_page_routes(httplib::Server &server, server_state &s); // page.cpp: /, its style and script
void add_card_routes(httplib::Server &server, server_state &s); // cards_api.cpp: listing and icons
void add_block_routes(httplib::Server &server, server_state &s); // blocks_api.cpp: each block's state
void add_action_routes(httplib::Server &server, server_state &s); // actions.cpp: one card, downloads, changes

void add_reader_routes(httplib::Server &server, server_state &s); // reader.cpp: the card in the reader

#endif
