// Writing files a program makes or edits, so that each is whole or not
// there and nothing but the named file is touched. The bytes go into a new
// scratch file in the target's directory (created with O_CREAT|O_EXCL|
// O_NOFOLLOW relative to the directory's descriptor), which is synced and
// only then renamed into place (renameat, relative to the same descriptor).
// On any failure the target is as it was and no scratch file is left, also
// when SIGINT, SIGTERM, SIGHUP or SIGQUIT end the program mid-write; a
// scratch file left by a killed run is removed by the next run that writes
// into that directory.
//
// Two ways in, with two contracts:
//   write_output   a file the command makes (convert's OUT, export's OUT, an
//                  icon, kvmkcard's image): refused when the name exists,
//                  unless `force`; never the command's input; a link of
//                  that name is replaced itself, never followed.
//   file_edit      a file the command reads, changes and writes back (import,
//                  delete, undelete): locked against the simulated card and
//                  other edits, refused when its user may not write it,
//                  owner, group and mode kept, and refused when another
//                  program replaced or changed it meanwhile.
#ifndef KORVANE_TOOLKIT_REPLACE_FILE_H
#define KORVANE_TOOLKIT_REPLACE_FILE_H

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Which file a name stood for when it was read: enough to tell it from a
// file put in its place, or the same file changed, later.
struct file_identity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    long long change_seconds = 0, change_nanoseconds = 0;
};

// The file `path` names now (a link followed); `known` false when none.
file_identity identify_file(const std::string &path);

struct output_rules {
    bool force = false; // an existing file, link or other non-directory of that name may be replaced
    std::vector<file_identity> inputs; // what the command read: never written over
};

enum class output_result {
    written,
    exists,   // the name exists and `force` was not given; `error` says so
    is_input, // the name is (or leads to) an input of the command
    failed,   // `error` has the system's reason
    changed,  // (file_edit) another program replaced or changed the file meanwhile
};

// A directory that files are written into by name (icons' DIR, an OUT's
// directory). The name given to write() is one path component.
class output_directory {
public:
    output_directory() = default;
    ~output_directory();
    output_directory(const output_directory &) = delete;
    output_directory &operator=(const output_directory &) = delete;

    // Opens `path` (a link the user named is followed); false and the
    // reason otherwise. Removes this program's own scratch files in it that
    // a killed earlier run left behind.
    bool open(const std::string &path, std::string &error);

    // The same, of a directory already open (kvweb's DIR): `dir_fd` is
    // duplicated, the caller keeps its own.
    bool open_fd(int dir_fd, std::string &error);

    // True when `name` exists in the directory (a link counts, whatever it
    // leads to).
    bool has(const std::string &name) const;

    // Writes `bytes` as the file `name`. A replaced regular file keeps its
    // owner, group and mode (refused when they cannot be kept); a new file
    // gets 0666 less the umask.
    output_result write(const std::string &name, const std::vector<uint8_t> &bytes, const output_rules &rules,
                        std::string &error);

    // Many files at a time (icons): after begin_batch(), write() renames
    // each file into place unsynced, and sync_all() syncs them all and the
    // directory once. false and the system's reason when a sync fails.
    void begin_batch() { batch_ = true; }
    bool sync_all(std::string &error);

    int fd() const { return fd_; }

private:
    int fd_ = -1;
    bool batch_ = false;
    std::vector<int> pending_; // written in a batch, not yet synced
};

// write() in the directory of `path`, under its last component.
output_result write_output(const std::string &path, const std::vector<uint8_t> &bytes, const output_rules &rules,
                           std::string &error);

// One file edited in place: begin() before it is read, commit() with the new
// bytes once they are ready. The lock is the advisory flock the simulated
// card takes on its image, held until the edit ends.
class file_edit {
public:
    file_edit() = default;
    ~file_edit();
    file_edit(const file_edit &) = delete;
    file_edit &operator=(const file_edit &) = delete;

    // Locks the file `path` names (a link the user named is followed: the
    // file it leads to is edited, the link stays) and learns what it is.
    // false and a whole sentence in `error` when it is no regular file, its
    // user may not write it, or another program holds it.
    bool begin(const std::string &path, std::string &error);

    // The file `name` (one path component) of the directory `dir_fd`,
    // never through a link: a link of that name is refused, whatever it
    // leads to. The sentences name it as `name`.
    bool begin_in(int dir_fd, const std::string &name, std::string &error);

    // Why begin() or commit() refused, for a caller that sorts refusals.
    enum class trouble { none, missing, not_regular, read_only, in_use, changed, failed };
    trouble problem() const { return problem_; }

    // The file opened by begin() read whole (at most `largest` bytes):
    // the very file locked and identified.
    bool read(std::vector<uint8_t> &bytes, std::size_t largest, std::string &error);

    // What begin() found, for write_output's inputs.
    const file_identity &identity() const { return read_; }

    // Replaces the file with `bytes`. false and a sentence in `error` when
    // the name no longer leads to the file that was read, or it changed, or
    // its owner, group and mode cannot be kept, or a write failed; the file
    // is as it was then.
    bool commit(const std::vector<uint8_t> &bytes, std::string &error);

    // The file as commit() left it, to tell later whether another program
    // changed it since.
    const file_identity &written() const { return written_; }

private:
    // The checks and the lock, once lock_fd_ is open; `name` in `at` is the
    // file, for the right to write it.
    bool begin_opened(int at, const char *name, std::string &error);
    trouble problem_ = trouble::none;
    file_identity written_;
    int lock_fd_ = -1;
    std::string shown_; // the name the user gave, for messages
    output_directory dir_;
    std::string name_; // the file's own name in dir_
    file_identity read_;
};

#endif
