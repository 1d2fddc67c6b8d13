#pragma once
// The signed-in session with the maker's account service. Empty until sign-in.
#include <mutex>
#include <string_view>

namespace ovik::account {

class QelSession {
public:
    static constexpr std::string_view state_key = "session";

private:
    std::mutex gate_;  // one permit: serialises the session's users
};

}  // namespace ovik::account
