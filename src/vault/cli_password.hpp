#pragma once
// The password piped to the program at start (`--password-stdin`): a one-value slot that the
// password reader fills and the command-line unlock empties, once.
#include <cstdint>
#include <future>
#include <optional>
#include <utility>
#include <vector>

#include "core/crypto.hpp"

namespace ovik::vault {

// The password's bytes, overwritten with zeros when they go: also those a reader sends after
// nobody waits for them any more, which the channel's shared state frees.
class PasswordBytes : public std::vector<std::uint8_t> {
public:
    using vector::vector;
    PasswordBytes() = default;
    explicit PasswordBytes(std::vector<std::uint8_t>&& bytes) : vector(std::move(bytes)) {}
    PasswordBytes(PasswordBytes&&) noexcept = default;
    PasswordBytes& operator=(PasswordBytes&& other) noexcept {
        core::wipe(data(), size());
        vector::operator=(std::move(other));
        return *this;
    }
    PasswordBytes(const PasswordBytes&) = delete;
    PasswordBytes& operator=(const PasswordBytes&) = delete;
    ~PasswordBytes() { core::wipe(data(), size()); }
};

// Puts the receiving end of the reader's channel into the slot, dropping an earlier one.
void cli_password_expect(std::future<PasswordBytes> password);

// The piped password, once: the first call takes the slot and waits at most 30 seconds for
// the value; later calls, a timeout, a broken channel and an empty password give none.
std::optional<PasswordBytes> take_cli_password();

}  // namespace ovik::vault
