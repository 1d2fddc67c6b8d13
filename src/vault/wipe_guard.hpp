#pragma once
// Zeroes a buffer of key material when the scope ends, on every path.
#include "vault/crypto.hpp"

namespace ovik::vault {

template <class T>
class WipeGuard {
public:
    explicit WipeGuard(T& buffer) : buffer_(buffer) {}
    ~WipeGuard() { core::wipe(buffer_); }
    WipeGuard(const WipeGuard&) = delete;
    WipeGuard& operator=(const WipeGuard&) = delete;

private:
    T& buffer_;
};

}  // namespace ovik::vault
