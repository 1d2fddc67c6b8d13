#include "app/second_instance.hpp"

#include "app/app.hpp"
#include "app/cli.hpp"
#include "app/external_open.hpp"
#include "core/ascii.hpp"

namespace ovik::app {

std::vector<std::string> launch_links(const std::vector<std::string>& args) {
    std::vector<std::string> links;
    for (std::size_t i = 1; i < args.size(); ++i)
        if (core::ascii_lower(args[i]).starts_with("qelchat:")) links.push_back(args[i]);
    return links;
}

void second_instance(App& app, const std::vector<std::string>& args, const std::string& /*cwd*/) {
    auto& shell = app.shell();
    auto& st = app.state();
    // 1. Links go the deep-link way, as if the desktop had raised them.
    if (auto links = launch_links(args); !links.empty())
        deep_link_listener(shell, st.external_open, st.handoff, nlohmann::json(links));
    // 2. The window comes forward unless the launch asked for the tray.
    if (!parse_cli_options(args).tray && shell.window("main")) {
        for (auto step : {&platform::Shell::show, &platform::Shell::unminimize, &platform::Shell::focus}) {
            try {
                (shell.*step)("main");
            } catch (const std::exception&) {
                // A window that cannot come forward stays where it is.
            }
        }
    }
    // 3. Its card files.
    std::vector<PendingOpen> files;
    for (auto& path : open_file_arg_filter(args)) files.push_back({PendingOpen::Kind::File, std::move(path)});
    external_open_args(shell, st.external_open, files);
}

}  // namespace ovik::app
