#pragma once
// Process entry and application builder.
#include <string>
#include <vector>

namespace ovik::app {

class App;

inline constexpr const char* kProductName = "Qel Vevu";
inline constexpr const char* kVersion = "1.1.5";

// The process entry: the native-messaging check first, then the desktop application.
int main_entry(int argc, char** argv);

// Builds and runs the desktop application until it exits; returns the exit status.
int run(const std::vector<std::string>& args);

}  // namespace ovik::app
