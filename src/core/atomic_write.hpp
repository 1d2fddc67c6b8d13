#pragma once
// The only way the back end replaces a file: a temporary file beside the target, flushed to
// the disk, renamed over the target, then the folder flushed. A reader sees the old content or
// the new, never a part. Creates no folder and formats nothing.
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ovik::core {

// Files that hold secrets or keys pass 0600. An existing temporary file of the same name is
// narrowed to `mode`, never widened.
void write_atomic(const std::string& target, std::span<const std::uint8_t> bytes, mode_t mode = 0644);
void write_atomic(const std::string& target, std::string_view bytes, mode_t mode = 0644);

// The same replacement with content made while it is written: `produce` hands it to the writer
// it is given, a piece at a time and in order, so that it is never held whole. When `produce`
// throws, the temporary file is removed and the target left as it was.
using AtomicPieceWriter = std::function<void(std::span<const std::uint8_t>)>;
void write_atomic_pieces(const std::string& target, const std::function<void(const AtomicPieceWriter&)>& produce,
                         mode_t mode = 0644);

// The same replacement of the file `name` inside the open folder `dir` (opened for reading),
// the temporary file made and renamed through that descriptor: for a page-named folder, which
// a link swapped in after its check must not move.
void write_atomic_at(int dir, const std::string& name, std::span<const std::uint8_t> bytes, mode_t mode = 0644);

// The same replacement without flushing the file or its folder: for many files written
// together and then made durable at once with sync_file_system.
void write_atomic_unsynced(const std::string& target, std::span<const std::uint8_t> bytes, mode_t mode = 0644);
// The same unflushed replacement in two halves, for a caller that commits the change between
// them: the content written to a temporary file beside `target` (its name returned; none stays
// when the write fails), then that file renamed over `target` (and removed when that fails).
std::string write_atomic_staged(const std::string& target, std::span<const std::uint8_t> bytes, mode_t mode = 0644);
void write_atomic_place(const std::string& staged, const std::string& target);
// Flushes the whole file system that holds `path` (syncfs).
void sync_file_system(const std::string& path);
// Flushes each file's content, then each folder's entries: what one step wrote made durable
// without waiting for the rest of the file system. Throws the file system's text when a file
// cannot be flushed; a folder that refuses it is passed over, as above.
void sync_written(const std::vector<std::string>& files, const std::vector<std::string>& folders);

// Flushes a folder's entries (a file renamed into it or made in it) to the disk; an empty path
// is the working folder. Some file systems refuse fsync on a folder, so a folder that cannot be
// opened or flushed is passed over: the entries are in place already.
void fsync_folder(const std::string& folder);

// "{target}.{pid}.{seq}.tmp" for this process.
std::string atomic_temp_name(const std::string& target, std::uint64_t seq);

// The sequence number the next write_atomic of this process will take (not taking it).
std::uint64_t atomic_write_next_seq();

}  // namespace ovik::core
