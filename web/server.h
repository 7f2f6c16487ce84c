// What every part of kvweb's server shares: the directory it serves, the
// token, the admission of a request (Host and token), names inside the
// directory, and the plain answers.
#ifndef KORVANE_WEB_SERVER_H
#define KORVANE_WEB_SERVER_H

#include "image_files.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct server_state {
    int dir_fd = -1;   // DIR, every file opened relative to it
    std::string dir;   // its name as given, for messages
    std::string host = "127.0.0.1"; // the address listened on, as a Host header names it
    int port = 0;
    std::string token;
    std::mutex files;  // one change to the directory's files at a time
    std::atomic<bool> stopping{false}; // kvweb is ending (Ctrl-C, SIGTERM): jobs stop at a safe point
};

// The header a changing request (POST) carries the token in; a page of
// another site can neither read the cookie's value nor set this header.
extern const char *const TOKEN_HEADER;

// A name inside the directory: no path, no '..', nothing hidden.
bool plain_name(const std::string &name);

// Reads the regular file `name` of the directory `dir_fd` whole (never
// through a link); false when it is none or too large for a card file.
bool read_in_dir(int dir_fd, const std::string &name, std::vector<uint8_t> &bytes);

// The same, read as a card or (with `saves_too`) a single save.
bool read_file_in_dir(int dir_fd, const std::string &name, bool saves_too, any_file &file);

// The names in the directory, sorted, hidden ones left out.
std::vector<std::string> names_in(int dir_fd);

// An answer of plain text with `status`, never cached.
void refuse(httplib::Response &res, int status, const std::string &why);

// A JSON answer with `status`, never cached. Text from a request or a file
// may hold bytes that are no UTF-8: they are replaced, never an exception.
void answer_json(httplib::Response &res, int status, const nlohmann::json &body);

// The request's body as a JSON object; false when it is none.
bool request_object(const httplib::Request &req, nlohmann::json &body);

// Every request: this server's name in Host, and the token (the address's
// ?t=, then the cookie; POST in TOKEN_HEADER as well).
httplib::Server::HandlerResponse admit(const server_state &s, const httplib::Request &req, httplib::Response &res);

// A handler's exception answered with a plain 500 (the server's exception
// handler); its words go to standard error only.
void answer_fault(const httplib::Request &req, httplib::Response &res, std::exception_ptr fault);

bool new_token(std::string &token);

// Bytes as lower-case hexadecimal digits.
std::string hex_text(const uint8_t *bytes, std::size_t n);

#endif
