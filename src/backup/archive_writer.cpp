/*
 * Joins libzip to the file system through two kinds of callback source: FileSink takes the bytes
 * of the archive, and an EntrySource gives the bytes of one entry. The constructor hands the sink
 * to libzip, add registers an entry without reading it, and close has libzip drive both callbacks.
 * What an entry's own functions throw is kept in Impl by guarded, and close throws it once
 * zip_close has failed. libzip holds raw pointers to the sink and the entries, so Impl must
 * outlive the zip handle.
 */
#include "backup/archive_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>

#include "backup/job.hpp"
#include "backup/os_message.hpp"
#include "core/error.hpp"

namespace ovik::backup {
namespace {

constexpr std::size_t kBufferSize = 1 << 20;

}  // namespace

// The archive file behind its buffer: libzip's write commands, including the seeks back that
// rewrite a local header once the entry's CRC is known.
struct FileSink {
    int fd = -1;
    std::vector<std::uint8_t> buf;
    std::uint64_t pos = 0;  // logical write position
    zip_error_t error;
    std::string failure;

    // One write may take only part of the buffer: with 10 bytes held and 4 taken, the next pass
    // starts at byte 4 with 6 left. The buffer is cleared only after the last byte has gone.
    bool flush() {
        std::size_t off = 0;
        while (off < buf.size()) {
            const ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
            if (n < 0) {
                if (errno == EINTR) continue;
                zip_error_set(&error, ZIP_ER_WRITE, errno);
                return false;
            }
            off += static_cast<std::size_t>(n);
        }
        buf.clear();
        return true;
    }

    static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
        auto* s = static_cast<FileSink*>(ud);
        switch (cmd) {
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_BEGIN_WRITE,
                                                  ZIP_SOURCE_COMMIT_WRITE, ZIP_SOURCE_ROLLBACK_WRITE,
                                                  ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE, ZIP_SOURCE_TELL_WRITE,
                                                  ZIP_SOURCE_REMOVE, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        // libzip reads this pair, a read error with ENOENT, as a file that does not exist yet, and
        // ZIP_CREATE then starts an empty archive; another error would fail the open.
        case ZIP_SOURCE_STAT:
            // A new archive: there is nothing to read yet.
            zip_error_set(&s->error, ZIP_ER_READ, ENOENT);
            return -1;
        // The descriptor belongs to ArchiveWriter, so closing or freeing the source leaves it
        // open. A rollback does not cut the file back: what was already flushed stays in it.
        case ZIP_SOURCE_OPEN:
        case ZIP_SOURCE_CLOSE:
        case ZIP_SOURCE_FREE:
        case ZIP_SOURCE_ROLLBACK_WRITE:
        case ZIP_SOURCE_REMOVE:
            return 0;
        case ZIP_SOURCE_READ:
        case ZIP_SOURCE_SEEK:
        case ZIP_SOURCE_TELL:
            return 0;
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&s->error, data, len);
        case ZIP_SOURCE_BEGIN_WRITE:
            s->pos = 0;
            s->buf.clear();
            // ftruncate leaves the file offset where it was, so the seek to 0 is needed as well.
            if (::ftruncate(s->fd, 0) != 0 || ::lseek(s->fd, 0, SEEK_SET) < 0) {
                zip_error_set(&s->error, ZIP_ER_WRITE, errno);
                return -1;
            }
            return 0;
        case ZIP_SOURCE_WRITE: {
            const auto* p = static_cast<const std::uint8_t*>(data);
            // Flushing first when the new bytes do not fit keeps them in order. A piece of 1 MiB
            // or more therefore meets an empty buffer below, and assign drops nothing: with 1 byte
            // held and 1 MiB coming, the sum is over the limit and the byte goes out first.
            if (s->buf.size() + len > kBufferSize && !s->flush()) return -1;
            if (len >= kBufferSize) {
                s->buf.assign(p, p + len);
                if (!s->flush()) return -1;
            } else {
                s->buf.insert(s->buf.end(), p, p + len);
            }
            s->pos += len;
            return static_cast<zip_int64_t>(len);
        }
        case ZIP_SOURCE_SEEK_WRITE: {
            auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &s->error);
            if (!args) return -1;
            // The buffered bytes belong at the old offset, so they go out before the seek;
            // afterwards they would land on the place libzip returns to.
            if (!s->flush()) return -1;
            const off_t at = ::lseek(s->fd, args->offset, args->whence);
            if (at < 0) {
                zip_error_set(&s->error, ZIP_ER_SEEK, errno);
                return -1;
            }
            s->pos = static_cast<std::uint64_t>(at);
            return 0;
        }
        case ZIP_SOURCE_TELL_WRITE:
            return static_cast<zip_int64_t>(s->pos);
        case ZIP_SOURCE_COMMIT_WRITE:
            // fsync covers only what has reached the descriptor, so the buffer goes first.
            if (!s->flush()) return -1;
            if (::fsync(s->fd) != 0) {
                zip_error_set(&s->error, ZIP_ER_WRITE, errno);
                return -1;
            }
            return 0;
        default:
            zip_error_set(&s->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
        }
    }
};

// One planned entry's source: opened when libzip reaches it, released as soon as it is written.
struct EntrySource {
    ArchiveWriter::Impl* owner;
    PlannedEntry plan;
    std::string bytes;
    bool built = false;
    int fd = -1;
    std::uint64_t offset = 0;
    zip_error_t error;

    static zip_int64_t callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd);
    bool prepare();
    std::uint64_t size() const { return plan.file ? plan.file_size : bytes.size(); }
};

struct ArchiveWriter::Impl {
    FileSink sink;
    zip_t* zip = nullptr;
    // Held by pointer because libzip keeps each entry's address: growth of the vector moves the
    // pointers and not the entries.
    std::vector<std::unique_ptr<EntrySource>> entries;
    std::string failure;  // the first callback failure, which wins over libzip's text
    std::exception_ptr thrown;  // that failure as thrown when it is ours, so its type reaches the caller
    std::function<bool()> cancelled;

    // Runs one of an entry's functions and turns a std::exception into false and a
    // ZIP_ER_CANCELLED error, so that it does not unwind through libzip's C frames. An empty
    // function counts as success.
    bool guarded(EntrySource& e, const std::function<void()>& f) {
        if (!f) return true;
        try {
            f();
            return true;
        } catch (const std::exception& ex) {
            if (failure.empty()) {
                failure = ex.what();
                if (dynamic_cast<const Error*>(&ex) != nullptr) thrown = std::current_exception();
            }
            zip_error_set(&e.error, ZIP_ER_CANCELLED, 0);
            return false;
        }
    }
};

// Called from both STAT and OPEN; once `before` and `build` have succeeded, `built` keeps them
// from running again. STAT needs the bytes already, because their count is the size it states.
bool EntrySource::prepare() {
    if (built) return true;
    if (!owner->guarded(*this, plan.before)) return false;
    if (!plan.file) {
        if (!owner->guarded(*this, [&] { bytes = plan.build ? plan.build() : std::string(); })) return false;
    }
    built = true;
    return true;
}

zip_int64_t EntrySource::callback(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* e = static_cast<EntrySource*>(ud);
    switch (cmd) {
    case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    case ZIP_SOURCE_STAT: {
        if (!e->prepare()) return -1;
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &e->error);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = e->size();
        st->mtime = 0;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_OPEN:
        if (!e->prepare()) return -1;
        e->offset = 0;
        if (e->plan.file) {
            e->fd = ::open(e->plan.file->c_str(), O_RDONLY | O_CLOEXEC);
            if (e->fd < 0) {
                if (e->owner->failure.empty()) e->owner->failure = os_message(errno);
                zip_error_set(&e->error, ZIP_ER_OPEN, errno);
                return -1;
            }
        }
        return 0;
    case ZIP_SOURCE_READ: {
        if (e->plan.file) {
            // Never more than the size stated: a file that grew keeps its planned length.
            const std::uint64_t left = e->plan.file_size - e->offset;
            // With 10 bytes stated and 8 sent, a request for 4096 asks for 2, and the next one
            // ends at 0. That end is returned before read is called, so a 0 from read itself means
            // the file is shorter than planned.
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(len, left));
            if (want == 0) return 0;
            ssize_t n;
            do n = ::read(e->fd, data, want);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                zip_error_set(&e->error, ZIP_ER_READ, errno);
                return -1;
            }
            if (n == 0) {
                if (e->owner->failure.empty()) e->owner->failure = e->plan.name + ": file shrank while it was written";
                zip_error_set(&e->error, ZIP_ER_READ, EIO);
                return -1;
            }
            e->offset += static_cast<std::uint64_t>(n);
            return n;
        }
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, e->bytes.size() - e->offset));
        std::memcpy(data, e->bytes.data() + e->offset, n);
        e->offset += n;
        return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE: {
        if (e->fd >= 0) ::close(e->fd);
        e->fd = -1;
        // Taken before the swap, as size() of a built entry reads `bytes`: 5 bytes sent of 5 is
        // complete, but after the swap the size would be 0. `after` is skipped for an entry not
        // read to its end.
        const bool complete = e->offset == e->size();
        std::string().swap(e->bytes);
        if (complete && !e->owner->guarded(*e, e->plan.after)) return -1;
        return 0;
    }
    case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&e->error, data, len);
    case ZIP_SOURCE_FREE:
        if (e->fd >= 0) ::close(e->fd);
        e->fd = -1;
        return 0;
    default:
        zip_error_set(&e->error, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
}

ArchiveWriter::ArchiveWriter(const std::string& path) : impl_(std::make_unique<Impl>()) {
    zip_error_init(&impl_->sink.error);
    // The mode here is used only when the file is created; fchmod then applies it to a file that
    // was already there.
    impl_->sink.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (impl_->sink.fd < 0) throw Error(os_message(errno));
    ::fchmod(impl_->sink.fd, 0600);
    impl_->sink.buf.reserve(kBufferSize);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&FileSink::callback, &impl_->sink, &err);
    if (!src) throw Error(zip_error_strerror(&err));
    impl_->zip = zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &err);
    if (!impl_->zip) {
        zip_source_free(src);
        const std::string text = zip_error_strerror(&err);
        zip_error_fini(&err);
        throw Error(text);
    }
    zip_error_fini(&err);
}

ArchiveWriter::~ArchiveWriter() {
    // Runs first, because discarding frees the sources and so calls back into the sink and the
    // entries, which must still exist. It is reached when close was not called or zip_close
    // failed.
    if (impl_->zip) zip_discard(impl_->zip);
    if (impl_->sink.fd >= 0) ::close(impl_->sink.fd);
    zip_error_fini(&impl_->sink.error);
    for (auto& e : impl_->entries) zip_error_fini(&e->error);
}

void ArchiveWriter::add(PlannedEntry entry) {
    auto e = std::make_unique<EntrySource>();
    e->owner = impl_.get();
    e->plan = std::move(entry);
    zip_error_init(&e->error);
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_function_create(&EntrySource::callback, e.get(), &err);
    if (!src) throw Error(zip_error_strerror(&err));
    // A successful add passes the source to libzip and a failed one leaves it here, which is why
    // the same `src` can be tried again below and is freed when no try succeeds.
    zip_int64_t index = zip_file_add(impl_->zip, e->plan.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    // libzip does not take a name with a control character as UTF-8; such a name is written
    // byte for byte without the UTF-8 flag, and read back by its bytes all the same.
    if (index < 0 && zip_error_code_zip(zip_get_error(impl_->zip)) == ZIP_ER_INVAL) {
        zip_error_clear(impl_->zip);
        index = zip_file_add(impl_->zip, e->plan.name.c_str(), src, ZIP_FL_ENC_GUESS);
    }
    if (index < 0) {
        zip_source_free(src);
        throw Error(zip_strerror(impl_->zip));
    }
    const auto i = static_cast<zip_uint64_t>(index);
    // DOS packs a date as (year - 1980) << 9 | month << 5 | day, so 0x21 is year 0, month 1, day
    // 1.
    if (zip_set_file_compression(impl_->zip, i, e->plan.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 e->plan.stored ? 0 : 6) != 0 ||
        zip_file_set_dostime(impl_->zip, i, 0, 0x21, 0) != 0)
        throw Error(zip_strerror(impl_->zip));
    impl_->entries.push_back(std::move(e));
}

void ArchiveWriter::close(std::function<bool()> cancelled) {
    impl_->cancelled = std::move(cancelled);
    if (impl_->cancelled) {
        zip_register_cancel_callback_with_state(
            impl_->zip,
            [](zip_t*, void* ud) -> int {
                auto* impl = static_cast<Impl*>(ud);
                if (!impl->cancelled()) return 0;
                // A failure already recorded by an entry stays the one reported; the nonzero
                // return makes zip_close give up.
                if (impl->failure.empty()) {
                    impl->failure = "backup_cancelled";
                    impl->thrown = std::make_exception_ptr(BackupCancelled());
                }
                return 1;
            },
            nullptr, impl_.get());
    }
    if (zip_close(impl_->zip) != 0) {
        if (impl_->thrown) std::rethrow_exception(impl_->thrown);
        const std::string text = impl_->failure.empty() ? std::string(zip_strerror(impl_->zip)) : impl_->failure;
        throw Error(text);
    }
    // zip_close has freed the handle, so the destructor must not discard it.
    impl_->zip = nullptr;
    if (::close(impl_->sink.fd) != 0) {
        // Linux releases the descriptor even when close reports an error, so the destructor must
        // not close it again.
        impl_->sink.fd = -1;
        throw Error(os_message(errno));
    }
    impl_->sink.fd = -1;
}

}  // namespace ovik::backup
