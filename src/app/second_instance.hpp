#pragma once
// A later launch handed over to the running instance: its links raise the deep-link event, its
// card files are queued for the page, and unless it asked for the tray the main window comes
// forward. Its --account, --password-stdin and working folder have no effect here.
#include <string>
#include <vector>

namespace ovik::app {

class App;

// The links of the application's scheme (any case) among a launch's arguments.
std::vector<std::string> launch_links(const std::vector<std::string>& args);

// Runs on the shell's loop.
void second_instance(App& app, const std::vector<std::string>& args, const std::string& cwd);

}  // namespace ovik::app
