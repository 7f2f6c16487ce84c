// kvweb's page: the files of web/page/, compiled in. The page itself gets
// the token in a meta element, so its script can send it with a change; only
// a request that carried the token sees the page (the admission before).
#include "routes.h"

#include "page_files.h"

#include <string>

namespace {

const char *const TOKEN_PLACE = "<meta name=\"kvweb-token\" content=\"\">";

} // namespace

void add_page_routes(httplib::Server &server, server_state &s)
{
    for (const page_file &f : page_files) {
        const std::string path = f.path;
        const std::string type = f.type;
        const std::string bytes(reinterpret_cast<const char *>(f.bytes), f.size);
        server.Get(path, [&s, path, type, bytes](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-store");
            std::string body = bytes;
            if (path == "/") {
                const std::size_t at = body.find(TOKEN_PLACE);
                if (at != std::string::npos)
                    body.replace(at, std::string(TOKEN_PLACE).size(),
                                 "<meta name=\"kvweb-token\" content=\"" + s.token + "\">");
            }
            res.set_content(body, type);
        });
    }
}
