/*
 * Drops the PEM marker lines, decodes the joined rest in one go and formats its hash.
 */
#include "core/cert_fingerprint.hpp"

#include "core/base64.hpp"
#include "core/sha256.hpp"

namespace ovik::core {

std::string cert_fingerprint(std::string_view pem) {
    std::string body;
    std::size_t pos = 0;
    // An unterminated last line sets pos to size + 1, which ends the loop.
    while (pos <= pem.size()) {
        std::size_t end = pem.find('\n', pos);
        if (end == std::string_view::npos) end = pem.size();
        std::string_view line = pem.substr(pos, end - pos);
        // A carriage return left in the body would make the strict decoder refuse all of it.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!line.starts_with("-----")) body.append(line);
        pos = end + 1;
    }
    auto der = core::base64_decode(body).value_or(std::vector<std::uint8_t>{});
    const auto digest = core::sha256(der);
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(digits[digest[i] >> 4]);
        out.push_back(digits[digest[i] & 15]);
    }
    return out;
}

}  // namespace ovik::core
