// For a stand-in system in a test: calls named in `fail` fail with that errno.
#ifndef KORVANE_TESTS_FAILING_CALLS_H
#define KORVANE_TESTS_FAILING_CALLS_H

#include <cerrno>
#include <map>
#include <string>

struct failing_calls {
    std::map<std::string, int> fail; // call name -> errno

    // true (with errno set) when the call `name` is to fail.
    bool failing(const std::string &name)
    {
        auto it = fail.find(name);
        if (it == fail.end())
            return false;
        errno = it->second;
        return true;
    }
};

#endif
