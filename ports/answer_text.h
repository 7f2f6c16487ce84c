// A reader's answer and its waits as the messages show them.
#ifndef KORVANE_PORTS_ANSWER_TEXT_H
#define KORVANE_PORTS_ANSWER_TEXT_H

#include <cstddef>
#include <string>

// What a device answered, as it can be shown: 'TEXT' when it is plain text,
// else its first bytes in hexadecimal.
std::string shown(const unsigned char *bytes, std::size_t n);
std::string hex_byte(int value); // "0x4E"
std::string seconds(int ms);     // "1.0 s"

#endif
