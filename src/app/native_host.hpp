#pragma once
#include <string>
#include <vector>

namespace ovik::app {

// True when a browser started this process as the card extractor's native-messaging host.
bool is_native_host_launch(const std::vector<std::string>& args);

// True when this launch was a native-messaging launch and has been handled; false otherwise
// (nothing read or written).
bool native_host_main(const std::vector<std::string>& args);

}  // namespace ovik::app
