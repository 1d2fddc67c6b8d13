#pragma once
// The password piped to the program at start (`--password-stdin`): a one-value slot that the
// password reader fills and the command-line unlock empties, once.
#include <cstdint>
#include <future>
#include <optional>
#include <vector>

namespace ovik::vault {

using PasswordBytes = std::vector<std::uint8_t>;

// Puts the receiving end of the reader's channel into the slot, dropping an earlier one.
void cli_password_expect(std::future<PasswordBytes> password);

// The piped password, once: the first call takes the slot and waits at most 30 seconds for
// the value; later calls, a timeout, a broken channel and an empty password give none.
std::optional<PasswordBytes> take_cli_password();

}  // namespace ovik::vault
