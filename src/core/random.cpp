#include "core/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <openssl/evp.h>

namespace ovik::core {

void random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::fputs("fatal: the system random source failed\n", stderr);
            std::abort();
        }
        done += static_cast<std::size_t>(n);
    }
}

std::string random_token(std::size_t n) {
    std::vector<std::uint8_t> bytes(n);
    random_bytes(bytes);
    std::string b64(4 * ((n + 2) / 3) + 1, '\0');
    const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), bytes.data(), static_cast<int>(n));
    b64.resize(static_cast<std::size_t>(len));
    for (char& c : b64) {
        if (c == '+') c = '-';
        else if (c == '/') c = '_';
    }
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return b64;
}

}  // namespace ovik::core
