#pragma once
// The relay buffers of buffered provider replies: one per relay id the phone chose, filled by
// its reply pump, read from any offset by the phone's first reply and its resumes, and saved
// by the desktop page when no phone released it in time. Behind a lock of their own; each
// buffer wakes its readers after every append and at its finish (and when it goes).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ovik::remote {

inline constexpr std::size_t kRelayMaxBuffers = 16;
inline constexpr std::size_t kRelayMaxBytes = 16 * 1024 * 1024;
inline constexpr std::uint64_t kRelayKeepSecs = 900;
inline constexpr std::uint64_t kRelaySaveAfterSecs = 60;

// 32 to 128 bytes of ASCII letters, digits, '-' and '_'.
bool relay_id_ok(std::string_view id);

enum class SaveState : std::uint8_t { None = 0, Claimed = 1, Saved = 2 };

// Wake-ups only: a reader re-reads under the buffers' lock after each.
class RelayNotifier {
public:
    void subscribe(const std::shared_ptr<std::function<void()>>& waker);
    void publish();

private:
    std::mutex mu_;
    std::vector<std::weak_ptr<std::function<void()>>> wakers_;
};

struct RelayBuffer {
    std::string content_type;
    std::string data;
    std::optional<nlohmann::json> reply;
    std::shared_ptr<RelayNotifier> notifier = std::make_shared<RelayNotifier>();
    std::uint64_t finished_at = 0;
    unsigned status = 0;
    bool finished = false;
    SaveState save_state = SaveState::None;
    std::uint64_t serial = 0;  // tells this buffer from a later one under the same id
};

// A buffer as its pump and readers name it: the id and the serial it was opened with.
struct RelayHandle {
    std::string id;
    std::uint64_t serial = 0;
};

class RelayBuffers {
public:
    enum class Append { Continue, OverCap, Gone };
    enum class Resume { Unknown, Saved, BadOffset, Ok };
    struct ResumeLook {
        Resume outcome = Resume::Unknown;
        RelayHandle handle;
        std::string content_type;
    };
    struct Read {
        enum Kind { Gone, Bytes, End, Wait } kind = Gone;
        std::string bytes;
    };

    // Sweeps, then opens a buffer unless the id is held or no finished one can make room.
    std::optional<RelayHandle> open(const std::string& id, std::string content_type, unsigned status,
                                    std::optional<nlohmann::json> reply, std::uint64_t now);
    Append append(const RelayHandle& h, std::string_view bytes, std::uint64_t now);
    void finish(const RelayHandle& h, bool ok, std::uint64_t now);
    // A finished, unreleased 2xx buffer with its tag, 60 s or more after its finish: claimed,
    // and its tag and bytes returned.
    std::optional<std::pair<nlohmann::json, std::string>> claim_for_save(const RelayHandle& h, std::uint64_t now);
    // The page's save answer: saved, or back to none.
    void save_result(const RelayHandle& h, bool saved);
    // Sweeps, then looks the id up for a resume from `from`.
    ResumeLook resume(const std::string& id, std::uint64_t from, std::uint64_t now);
    // Removes the buffer unless the desktop is saving or saved it.
    void release(const std::string& id);
    // The bytes from `offset` on, the end, a wait, or gone. `waker` is subscribed first, so a
    // change after the look-up still wakes the reader.
    Read read(const RelayHandle& h, std::size_t offset, const std::shared_ptr<std::function<void()>>& waker);

    std::size_t size();

private:
    void sweep_locked(std::uint64_t now);
    RelayBuffer* find_locked(const RelayHandle& h);

    std::mutex mu_;
    std::map<std::string, RelayBuffer> map_;
    std::uint64_t next_serial_ = 1;
};

}  // namespace ovik::remote
