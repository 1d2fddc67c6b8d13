#pragma once
// Streams an answer's body into a file, hashing it on the way, reporting progress every 4 MiB
// and stopping when the cancel flag is found set as a piece arrives. It never deletes what
// it wrote: the caller decides what becomes of the file. A coroutine: the body is awaited on
// the I/O loop and written (and hashed) on the blocking pool in batches of kWriteBatch.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "core/runtime.hpp"
#include "core/sha256.hpp"
#include "ipc/invocation.hpp"
#include "models/download_client.hpp"

namespace ovik::models {

inline constexpr std::uint64_t kProgressStep = 4'194'304;  // 4 MiB
inline constexpr std::size_t kWriteBatch = 1'048'576;      // 1 MiB

// One progress count; the model download runs one count across all its files.
struct DownloadProgress {
    std::function<void(std::uint64_t done, std::uint64_t total)> sink;
    std::uint64_t done = 0;
    std::uint64_t reported = 0;
    std::uint64_t total = 0;
};

struct DownloadOutcome {
    enum class Kind { Completed, Cancelled, Failed };
    Kind kind = Kind::Failed;
    core::Sha256Digest digest{};  // Completed
    std::string error;            // Failed: "network" or the system's error text
};

core::Task<DownloadOutcome> download_to_file(core::Runtime& rt, BodySource& answer, std::filesystem::path path,
                                             const std::atomic<bool>& cancel, DownloadProgress& progress);

// Sends {"done","total"} on the page's channel; a page that has gone is ignored.
void send_progress(const ipc::Channel& channel, std::uint64_t done, std::uint64_t total);

// True when `expected` is non-empty and equals the digest's lower-case hex, any letter case.
bool sha256_hex_matches(const std::string& expected, const core::Sha256Digest& digest);

}  // namespace ovik::models
