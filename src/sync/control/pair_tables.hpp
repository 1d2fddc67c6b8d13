#pragma once
// The pairing codes of this run of the application, in memory only: the code this device
// offered as a member (`offers`) and the code it is joining with (`joins`), each keyed by
// this device's id, each under a mutex of its own held for one lookup or change. An entry
// counts only before its expiry; an expired one stays until it is replaced or removed.
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/crypto.hpp"

namespace ovik::sync {

using PairSecret = std::array<std::uint8_t, 16>;

// How long a pairing code admits a device.
inline constexpr std::int64_t kPairCodeLifeMs = 600'000;

class PairTables {
public:
    struct Offer {
        PairSecret secret{};
        std::int64_t expiry = 0;
    };
    struct Joining {
        std::string issuer;  // the member's device id as the code gave it
        PairSecret secret{};
        std::int64_t expiry = 0;
    };

    void offer_put(const std::string& device, const PairSecret& secret, std::int64_t expiry);
    std::optional<PairSecret> offer_counting(const std::string& device, std::int64_t now);
    void offer_remove(const std::string& device);

    void join_put(const std::string& device, Joining joining);
    std::optional<Joining> join_counting(const std::string& device, std::int64_t now);
    void join_remove(const std::string& device);

    ~PairTables();

private:
    std::mutex offers_mutex_;
    std::map<std::string, Offer> offers_;
    std::mutex joins_mutex_;
    std::map<std::string, Joining> joins_;
};

}  // namespace ovik::sync
