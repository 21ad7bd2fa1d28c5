#include "bfile/safe_output.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "support/signals.h"

namespace modeldb {

namespace {

// The C library's buffer for a file we open: large, so that 4096-byte blocks and VRML lines
// are memory copies rather than one system call each.
constexpr size_t STREAM_BUFFER_SIZE = 1 << 20;
constexpr int LINK_DEPTH_MAX = 40;

// The temporaries not yet renamed or removed. The signal handler reads them, so they are
// lock-free atomics holding outputs that live until the entry is cleared.
std::atomic<safe_output *> temporaries[SAFE_OUTPUT_MAX];
std::once_flag handlers_once;

// Relative to the folder's descriptor: the folder's path is not needed again, and the
// temporary's name fits wherever the output's does, however long the path.
extern "C" void remove_temporaries() {
    for (auto &slot : temporaries) {
        safe_output *out = slot.load();
        if (out) unlinkat(out->folder, out->temp_name, 0);
    }
}

// A process that ends by exit() with an output not committed (a fatal error deep inside a
// conversion, say) leaves no temporary behind either.
extern "C" void remove_temporaries_at_exit() {
    for (auto &slot : temporaries) {
        safe_output *out = slot.exchange(nullptr);
        if (out) unlinkat(out->folder, out->temp_name, 0);
    }
}

void install_handlers() {
    std::atexit(remove_temporaries_at_exit);
    signals_at_exit(remove_temporaries);
}

// The handled signals blocked while a temporary is renamed or removed and its entry
// cleared, so that the handler never sees an entry whose file is already gone or renamed.
struct signals_blocked {
    sigset_t old;
    signals_blocked() { signals_block(&old); }
    ~signals_blocked() { signals_restore(&old); }
};

int register_temporary(safe_output *out) {
    for (int i = 0; i < SAFE_OUTPUT_MAX; i++) {
        safe_output *expected = nullptr;
        if (temporaries[i].compare_exchange_strong(expected, out)) return i;
    }
    return -1;
}

void unregister_temporary(int slot) {
    if (slot >= 0) temporaries[slot].store(nullptr);
}

// `fd` moved to a number of 3 or more when it took 0, 1 or 2: with standard output or error
// closed, a file must not take its number, or messages meant for it would end up there.
int above_standard(int fd) {
    if (fd < 0 || fd > 2) return fd;
    int high = fcntl(fd, F_DUPFD_CLOEXEC, 3);
    int reason = errno;
    close(fd);
    errno = reason;
    return high;
}

// Creates `name` (its last six characters replaced, as mkstemp does) in the folder, for
// reading and writing by the owner only.
int make_temporary(int folder, std::string &name) {
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 1000; attempt++) {
        for (size_t i = name.size() - 6; i < name.size(); i++) name[i] = letters[arc4random_uniform(62)];
        int fd = openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

char *copy_of(const std::string &s) {
    char *p = (char *)std::malloc(s.size() + 1);
    if (p) std::memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

bool starts_with(const std::string &s, const char *prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// The names of an open descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N): written
// directly, whatever they lead to. Other names under /dev (such as /dev/shm) are files like
// any other when they are regular.
bool is_special_name(const std::string &path) {
    return starts_with(path, "/dev/std") || starts_with(path, "/dev/fd/") ||
           (starts_with(path, "/proc/") && path.find("/fd/") != std::string::npos);
}

std::string folder_of(const std::string &path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string base_of(const std::string &path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Follows symbolic links in the last part of `path` until it names no link (or names
// nothing). Sets `special` when a link leads to a descriptor's or device's name.
bool follow_links(std::string &path, bool &special) {
    for (int depth = 0; depth < LINK_DEPTH_MAX; depth++) {
        if (is_special_name(path)) special = true;
        struct stat status;
        if (lstat(path.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return true;
        std::string target(4096, '\0');
        ssize_t n = readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return false;
        if ((size_t)n >= target.size()) {
            errno = ENAMETOOLONG;
            return false;
        }
        target.resize((size_t)n);
        path = target[0] == '/' ? target : folder_of(path) + "/" + target;
    }
    errno = ELOOP;
    return false;
}

mode_t current_umask() {
    static std::mutex lock;  // umask can only be read by setting it
    std::lock_guard<std::mutex> guard(lock);
    mode_t mask = umask(022);
    umask(mask);
    return mask;
}

safe_output *make(FILE *file, const char *name, int owns_file) {
    safe_output *out = (safe_output *)std::calloc(1, sizeof(safe_output));
    if (!out) return nullptr;
    out->name = copy_of(name);
    if (!out->name) {
        std::free(out);
        return nullptr;
    }
    out->file = file;
    out->slot = -1;
    out->folder = -1;
    out->owns_file = owns_file;
    return out;
}

void release(safe_output *out) {
    if (out->folder >= 0) close(out->folder);
    std::free(out->name);
    std::free(out->target);
    std::free(out->temp);
    std::free(out->buffer);
    std::free(out);
}

safe_output *open_directly(const char *path, const char *mode) {
    FILE *file = std::fopen(path, mode);
    if (!file) return nullptr;
    safe_output *out = make(file, path, 1);
    if (!out) {
        std::fclose(file);
        errno = ENOMEM;
    }
    return out;
}

void give_buffer(safe_output *out) {
    out->buffer = (char *)std::malloc(STREAM_BUFFER_SIZE);
    if (out->buffer) std::setvbuf(out->file, out->buffer, _IOFBF, STREAM_BUFFER_SIZE);
}

}  // namespace

safe_output *safe_output_open(const char *path, const char *mode) {
    std::string target = path;
    bool special = false;
    if (!follow_links(target, special)) return nullptr;
    // A name the system would refuse is refused now, before a temporary is made for it.
    if (std::strlen(path) >= PATH_MAX || target.size() >= PATH_MAX || base_of(target).size() > NAME_MAX) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    struct stat status;
    bool exists = stat(target.c_str(), &status) == 0;
    if (special || (exists && !S_ISREG(status.st_mode))) return open_directly(path, mode);

    // A file that may not be written is not replaced either, though its folder would allow
    // the rename.
    if (exists && access(target.c_str(), W_OK) != 0) return nullptr;

    // The temporary is made and renamed relative to the folder's descriptor: its name is a
    // few characters longer than the output's, and must fit wherever that one does, also
    // in a path of nearly PATH_MAX bytes. O_PATH asks only that the folder can be searched.
    std::string base = base_of(target);
    if (base.size() > 200) base.resize(200);  // room for the prefix and suffix in a name
    std::string name = "." + base + ".XXXXXX";
    int folder = above_standard(open(folder_of(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (folder < 0) return nullptr;
    // From the moment the temporary exists until its entry is in the table, a signal waits:
    // it would otherwise end the process with the temporary left behind.
    std::call_once(handlers_once, install_handlers);
    signals_blocked blocked;
    int fd = make_temporary(folder, name);
    int high = above_standard(fd);
    if (fd >= 0 && high < 0) unlinkat(folder, name.c_str(), 0);
    fd = high;
    if (fd < 0) {
        // A file that may be written in a folder that may not: written in place, as before.
        int reason = errno;
        close(folder);
        if (exists && reason == EACCES && access(target.c_str(), W_OK) == 0) {
            safe_output *out = open_directly(path, mode);
            if (out) give_buffer(out);
            return out;
        }
        errno = reason;
        return nullptr;
    }
    mode_t bits = exists ? (status.st_mode & 0777) : (0666 & ~current_umask());
    FILE *file = nullptr;
    safe_output *out = nullptr;
    int reason = ENOMEM;
    if (fchmod(fd, bits) != 0 || (file = fdopen(fd, mode)) == nullptr) reason = errno;
    if (file) out = make(file, path, 1);
    if (out) {
        out->target = copy_of(target);
        out->temp = copy_of(folder_of(target) + "/" + name);
    }
    if (out && out->target && out->temp) {
        out->folder = folder;
        out->target_name = out->target + (target.size() - base_of(target).size());
        out->temp_name = out->temp + (std::strlen(out->temp) - name.size());
        out->slot = register_temporary(out);
        if (out->slot >= 0) {
            give_buffer(out);
            return out;
        }
        reason = EMFILE;  // more outputs open at once than the table holds
    }
    if (file)
        std::fclose(file);
    else
        close(fd);
    unlinkat(folder, name.c_str(), 0);
    close(folder);
    if (out) {
        out->folder = -1;
        release(out);
    }
    errno = reason;
    return nullptr;
}

safe_output *safe_output_attach(FILE *file, const char *name, int close) { return make(file, name, close ? 1 : 0); }

int safe_output_commit(safe_output *out) {
    if (!out) {  // safe_output_attach found no memory
        errno = ENOMEM;
        return 0;
    }
    int reason = 0;
    if (std::fflush(out->file) != 0) reason = errno ? errno : EIO;
    if (!reason && std::ferror(out->file)) reason = EIO;
    if (out->owns_file) {
        errno = 0;
        if (std::fclose(out->file) != 0 && !reason) reason = errno ? errno : EIO;
    }
    if (out->temp) {
        signals_blocked blocked;
        if (!reason && renameat(out->folder, out->temp_name, out->folder, out->target_name) != 0) reason = errno;
        if (reason) unlinkat(out->folder, out->temp_name, 0);
        unregister_temporary(out->slot);
    }
    release(out);
    errno = reason;
    return reason == 0;
}

void safe_output_abort(safe_output *out) {
    if (!out) return;
    int saved = errno;
    if (out->owns_file) std::fclose(out->file);
    if (out->temp) {
        signals_blocked blocked;
        unlinkat(out->folder, out->temp_name, 0);
        unregister_temporary(out->slot);
    }
    release(out);
    errno = saved;
}

int safe_output_same_file(const char *a, const char *b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return 0;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace modeldb
