#include "utils/postcard.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "utils/failure.hpp"
#include "utils/interrupt.hpp"

namespace morvane {

namespace {

const char *prefix_of(PostcardErrorKind kind) {
    switch (kind) {
        case PostcardErrorKind::Create:
            return "Failed to create file: ";
        case PostcardErrorKind::Write:
            return "Failed to write postcard data: ";
        case PostcardErrorKind::Open:
            return "Failed to open file: ";
        case PostcardErrorKind::Read:
            break;
    }
    return "Failed to read postcard data: ";
}

}  // namespace

PostcardError::PostcardError(PostcardErrorKind kind, const std::string &reason)
    : std::runtime_error(prefix_of(kind) + reason), kind_(kind), reason_(reason) {}

// ---- writer ---------------------------------------------------------------------------------------------------

PostcardWriter::PostcardWriter(Sink sink) : sink_(std::move(sink)) {}

void PostcardWriter::write_bytes(std::span<const uint8_t> bytes) {
    while (!bytes.empty()) {
        if (len_ == BUFFER_SIZE)
            flush_buffer();
        size_t n = std::min(bytes.size(), BUFFER_SIZE - len_);
        std::memcpy(buf_.data() + len_, bytes.data(), n);
        len_ += n;
        bytes = bytes.subspan(n);
    }
}

void PostcardWriter::write_len(size_t n) {
    if (n > UINT32_MAX)
        fail("Postcard counts and lengths must fit in 32 bits");
    write_u32(uint32_t(n));
}

void PostcardWriter::write_str(std::string_view s) {
    write_len(s.size());
    write_bytes({reinterpret_cast<const uint8_t *>(s.data()), s.size()});
}

void PostcardWriter::flush() { flush_buffer(); }

void PostcardWriter::flush_buffer() {
    if (len_ == 0)
        return;
    size_t n = len_;
    // The buffer counts as handed over even if the sink fails, so that a failed writer never writes the same bytes
    // twice; after a failure the value is abandoned anyway.
    len_ = 0;
    if (!sink_(std::span<const uint8_t>(buf_.data(), n)))
        throw PostcardError(PostcardErrorKind::Write, postcard_reason::BUFFER_FULL);
}

// ---- reader ---------------------------------------------------------------------------------------------------

PostcardReader::PostcardReader(Source source) : source_(std::move(source)) {}

PostcardReader::PostcardReader(std::span<const uint8_t> bytes)
    : source_([bytes](std::span<uint8_t> dest) mutable {
          size_t n = std::min(dest.size(), bytes.size());
          if (n == 0)
              return n;  // an empty span may have a null data pointer, which memcpy must not see
          std::memcpy(dest.data(), bytes.data(), n);
          bytes = bytes.subspan(n);
          return n;
      }) {}

void PostcardReader::fail_read(const char *reason) { throw PostcardError(PostcardErrorKind::Read, reason); }

void PostcardReader::refill() {
    pos_ = 0;
    len_ = 0;
    size_t n = source_(std::span<uint8_t>(buf_.data(), BUFFER_SIZE));
    if (n == 0 || n > BUFFER_SIZE)
        fail_read(postcard_reason::END_OF_BUFFER);
    len_ = n;
}

void PostcardReader::read_bytes(std::span<uint8_t> dest) {
    while (!dest.empty()) {
        if (pos_ == len_)
            refill();
        size_t n = std::min(dest.size(), len_ - pos_);
        std::memcpy(dest.data(), buf_.data() + pos_, n);
        pos_ += n;
        dest = dest.subspan(n);
    }
}

uint32_t PostcardReader::read_u64_as_u32() {
    uint64_t v = read_u64();
    if (v > UINT32_MAX)
        fail_read(postcard_reason::GENERIC);
    return uint32_t(v);
}

std::string PostcardReader::read_str() {
    size_t n = read_len();
    if (n > MAX_STRING)
        fail_read(postcard_reason::END_OF_BUFFER);
    std::string s(n, '\0');
    read_bytes({reinterpret_cast<uint8_t *>(s.data()), n});
    if (!is_valid_utf8(s))
        fail_read(postcard_reason::BAD_UTF8);
    return s;
}

bool is_valid_utf8(std::string_view bytes) {
    auto p = reinterpret_cast<const uint8_t *>(bytes.data());
    size_t n = bytes.size(), i = 0;
    auto cont = [&](size_t k) { return i + k < n && (p[i + k] & 0xc0) == 0x80; };
    while (i < n) {
        uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
        } else if (b >= 0xc2 && b <= 0xdf) {
            if (!cont(1))
                return false;
            i += 2;
        } else if (b >= 0xe0 && b <= 0xef) {
            if (!cont(1) || !cont(2))
                return false;
            uint8_t b1 = p[i + 1];
            if ((b == 0xe0 && b1 < 0xa0) || (b == 0xed && b1 > 0x9f))  // overlong, or a UTF-16 surrogate
                return false;
            i += 3;
        } else if (b >= 0xf0 && b <= 0xf4) {
            if (!cont(1) || !cont(2) || !cont(3))
                return false;
            uint8_t b1 = p[i + 1];
            if ((b == 0xf0 && b1 < 0x90) || (b == 0xf4 && b1 > 0x8f))  // overlong, or above U+10FFFF
                return false;
            i += 4;
        } else {
            return false;
        }
    }
    return true;
}

// ---- files ----------------------------------------------------------------------------------------------------

namespace {

[[noreturn]] void fail_os(PostcardErrorKind kind, int err) { throw PostcardError(kind, std::strerror(err)); }

/// A file descriptor closed on scope exit.
class Fd {
  public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { close_checked(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd) {
        close_checked();
        fd_ = fd;
    }
    /// Closes now and reports whether the kernel accepted the close.
    bool close_checked() {
        int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0;
    }

  private:
    int fd_;
};

bool write_all(int fd, std::span<const uint8_t> chunk) {
    while (!chunk.empty()) {
        ssize_t n = ::write(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;  // a write that accepts nothing sets no error of its own
            return false;
        }
        chunk = chunk.subspan(size_t(n));
    }
    return true;
}

size_t read_some(int fd, std::span<uint8_t> dest) {
    for (;;) {
        ssize_t n = ::read(fd, dest.data(), dest.size());
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 ? 0 : size_t(n);  // a failed read (a folder, say) counts as the end of the input
    }
}

std::string dirname_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string basename_of(const std::string &path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void check_path(const std::string &path, PostcardErrorKind kind) {
    if (path.find('\0') != std::string::npos)
        throw PostcardError(kind, "file name contained an unexpected NUL byte");
    if (path.empty())
        fail_os(kind, ENOENT);
}

/// Follows a chain of symbolic links that ends at a name that does not exist yet, so that the new file is created
/// where a plain create through the links would put it.
std::string resolve_dangling_links(std::string path) {
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return path;
        if (hops == 40)
            fail_os(PostcardErrorKind::Create, ELOOP);
        std::string target(PATH_MAX, '\0');
        ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0)
            fail_os(PostcardErrorKind::Create, errno);
        target.resize(size_t(n));
        path = (!target.empty() && target[0] == '/') ? target : dirname_of(path) + "/" + target;
    }
}

uint64_t temp_name_entropy() {
    static std::atomic<uint64_t> counter{0};
    uint64_t x = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count()) ^ (uint64_t(::getpid()) << 40) ^
                 (counter.fetch_add(1) * 0x9e3779b97f4a7c15ull);
    x ^= x >> 30;  // splitmix64 finaliser
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebull;
    return x ^ (x >> 31);
}

/// Throws the Write error of a save from the OS error number of the failed step.
using WriteFailure = std::function<void(int)>;

/// The temporary file of a save: created beside the target with the mode a plain create gives (0o666 less the
/// umask, and the folder's default ACL), and removed again unless it was renamed over the target.
class TempFile {
  public:
    explicit TempFile(const std::string &target) {
        std::string dir = dirname_of(target);
        // Keep the name well under NAME_MAX whatever the target's name is.
        std::string stem = ".";
        stem.append(basename_of(target), 0, 64);
        stem += ".tmp-";
        for (int attempt = 0;; ++attempt) {
            char suffix[17];
            std::snprintf(suffix, sizeof suffix, "%016llx", (unsigned long long)temp_name_entropy());
            path_ = dir + "/" + stem + suffix;
            int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
            if (fd >= 0) {
                fd_.reset(fd);
                return;
            }
            if (errno != EEXIST || attempt == 100)
                fail_os(PostcardErrorKind::Create, errno);
        }
    }
    ~TempFile() {
        fd_.close_checked();
        if (!renamed_)
            ::unlink(path_.c_str());
    }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    int fd() const { return fd_.get(); }
    /// fsync, close and rename over target; any failure is a Write error (reason from fail_write) and leaves the
    /// target as it was.
    void commit(const std::string &target, const WriteFailure &fail_write) {
        if (::fsync(fd_.get()) != 0 || !fd_.close_checked())
            fail_write(errno);
        if (::rename(path_.c_str(), target.c_str()) != 0)
            fail_write(errno);
        renamed_ = true;
    }

  private:
    Fd fd_;
    std::string path_;
    bool renamed_ = false;
};

void sync_folder(const std::string &dir) {
    // Makes the rename durable; best effort, since the new file is already in place when this runs.
    Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.get() >= 0)
        ::fsync(d.get());
}

/// A plain create-and-truncate, for existing targets that are not regular files (a FIFO, a terminal, /dev/null):
/// those cannot be replaced by a rename, and replacing them would be wrong anyway.
void save_in_place(const std::string &path, const std::function<void(int)> &write_body,
                   const WriteFailure &fail_write) {
    Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY, 0666));
    if (fd.get() < 0)
        fail_os(PostcardErrorKind::Create, errno);
    write_body(fd.get());
    if (!fd.close_checked())
        fail_write(errno);
}

/// Writes a file through write_body(fd), replacing an existing regular file only once everything is on disk.
void save_replacing(const std::string &path, const std::function<void(int)> &write_body,
                    const WriteFailure &fail_write) {
    check_path(path, PostcardErrorKind::Create);
    // Refuse up front whatever a plain create-and-truncate would refuse, with the same OS error text.
    std::string target;
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            fail_os(PostcardErrorKind::Create, EISDIR);
        if (!S_ISREG(st.st_mode))
            return save_in_place(path, write_body, fail_write);
        Fd probe(::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (probe.get() < 0)
            fail_os(PostcardErrorKind::Create, errno);
        // Replace the file that the path names through its links, not the link itself.
        char *real = ::realpath(path.c_str(), nullptr);
        if (!real)
            fail_os(PostcardErrorKind::Create, errno);
        target = real;
        std::free(real);
    } else if (errno == ENOENT) {
        if (path.back() == '/')
            fail_os(PostcardErrorKind::Create, EISDIR);
        target = resolve_dangling_links(path);
    } else {
        fail_os(PostcardErrorKind::Create, errno);
    }

    TempFile tmp(target);  // a missing or unwritable folder fails here, as a Create error
    write_body(tmp.fd());
    // A Ctrl-C that came while the body was written stops the save here, and the temporary file goes: the target
    // is replaced only by a save that was not interrupted.
    poll_now();
    tmp.commit(target, fail_write);
    sync_folder(dirname_of(target));
}

}  // namespace

void save_postcard(const std::string &path, const std::function<void(PostcardWriter &)> &encode) {
    const WriteFailure fail_write = [](int err) { fail_os(PostcardErrorKind::Write, err); };
    save_replacing(
        path,
        [&](int fd) {
            // Each chunk polls for Ctrl-C (at most every POLL_INTERVAL it asks), and a chunk that cannot be
            // written fails with the system's reason ("No space left on device").
            PostcardWriter w([&](std::span<const uint8_t> chunk) {
                poll();
                if (!write_all(fd, chunk))
                    fail_write(errno);
                return true;
            });
            encode(w);
            w.flush();
        },
        fail_write);
}

void save_file_streamed(const std::string &path, const std::function<void(const ByteSink &)> &produce) {
    const WriteFailure fail_write = [](int err) { fail_os(PostcardErrorKind::Write, err); };
    save_replacing(
        path,
        [&](int fd) {
            produce([&](std::span<const uint8_t> chunk) {
                poll();
                if (!write_all(fd, chunk))
                    fail_write(errno);
            });
        },
        fail_write);
}

void load_file(const std::string &path, const std::function<void(const PostcardReader::Source &)> &read) {
    check_path(path, PostcardErrorKind::Open);
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0)
        fail_os(PostcardErrorKind::Open, errno);
    int raw = fd.get();
    read([raw](std::span<uint8_t> dest) { return read_some(raw, dest); });
}

void load_postcard(const std::string &path, const std::function<void(PostcardReader &)> &decode) {
    load_file(path, [&](const PostcardReader::Source &source) {
        PostcardReader r(source);
        decode(r);
    });
}

}  // namespace morvane
