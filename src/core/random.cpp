/*
 * Fills buffers from getrandom, and builds text tokens on top of that.
 */
#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/base64.hpp"

namespace ovik::core {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        // One call may return fewer bytes than asked, so each turn requests just the rest; an
        // empty span makes no call.
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("fatal: the system random source failed\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

// The text is longer than `n`: 32 bytes give 43 characters.
std::string random_token(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    random_bytes(bytes);
    return base64url_encode(bytes);
}

}  // namespace ovik::core
