#include "platform/shell.hpp"

#include "core/error.hpp"

namespace ovik::platform {

void Shell::open_url(const std::string&) { throw Error("no desktop opener is connected"); }

}  // namespace ovik::platform
