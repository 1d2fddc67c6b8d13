/*
 * Walks the head with one cursor shared by two readers, each of which checks the remaining bytes
 * before taking its value.
 */
#include "fakes/record_head.hpp"

namespace ovik::fakes {

std::optional<RecordHead> record_head(const std::string& f) {
    std::size_t at = 4;
    if (f.size() < 4 || f.compare(0, 4, "RSR1") != 0) return std::nullopt;
    auto text = [&](std::string& out) {
        if (at >= f.size()) return false;
        const std::size_t n = static_cast<unsigned char>(f[at++]);
        // `at` never passes the frame's size, so the subtraction cannot wrap.
        if (f.size() - at < n) return false;
        out = f.substr(at, n);
        at += n;
        return true;
    };
    auto u64 = [&](std::uint64_t& out) {
        if (f.size() - at < 8) return false;
        out = 0;
        for (int i = 0; i < 8; ++i) out = (out << 8) | static_cast<unsigned char>(f[at++]);
        return true;
    };
    RecordHead head;
    if (!text(head.group) || !text(head.device)) return std::nullopt;
    // With group "g" and device "dev" this is 4 + 2 + 4 = 10, which puts prev at 18 and kind at
    // 26.
    head.seq_at = at;
    if (!u64(head.seq) || !u64(head.prev) || !text(head.kind)) return std::nullopt;
    head.body_at = at;
    return head;
}

}  // namespace ovik::fakes
