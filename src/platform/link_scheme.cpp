/*
 * Builds a desktop entry for the link scheme, stores it under a file name derived from the
 * application identifier, and makes that entry the scheme's handler. register_link_scheme runs the
 * steps in order, since the file must exist before GIO can look it up by the same name. A failed
 * write ends the registration there.
 */
#include "platform/link_scheme.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>

#include "core/atomic_write.hpp"
#include "core/error.hpp"
#include "platform/autostart.hpp"
#include "platform/paths.hpp"

namespace fs = std::filesystem;

namespace ovik::platform {
namespace {

constexpr const char* kSchemeType = "x-scheme-handler/qelchat";

std::string entry_name() { return std::string(kAppIdentifier) + ".desktop"; }

}  // namespace

// Only the program goes through desktop_exec_arg; " %u" stays outside it, so that the desktop
// replaces it with the opened link.
std::string link_scheme_entry(const std::string& program) {
    return "[Desktop Entry]\nType=Application\nName=Qel Vevu\nExec=" + desktop_exec_arg(program) +
           " %u\nTerminal=false\nNoDisplay=true\nMimeType=" + kSchemeType + ";\n";
}

bool write_link_scheme_entry(const fs::path& applications_dir, const std::string& program) {
    const fs::path path = applications_dir / entry_name();
    const std::string want = link_scheme_entry(program);
    {
        // The enclosing block closes the reader before the file is replaced. A missing or
        // unreadable file counts as different and is written.
        std::ifstream in(path, std::ios::binary);
        if (in && std::string(std::istreambuf_iterator<char>(in), {}) == want) return false;
    }
    std::error_code ec;
    fs::create_directories(applications_dir, ec);
    if (ec) throw Error(os_error_text(ec));
    core::write_atomic(path.string(), want, 0644);
    return true;
}

void register_link_scheme(const std::string& program) {
    try {
        write_link_scheme_entry(fs::path(g_get_user_data_dir()) / "applications", program);
    } catch (const std::exception& e) {
        std::cerr << "[shell] the qelchat link entry could not be written: " << error_text(e) << "\n";
        return;
    }
    const std::string id = entry_name();
    // A default is kept only when its id is this entry's; another program's is replaced.
    if (GAppInfo* current = g_app_info_get_default_for_type(kSchemeType, FALSE)) {
        const char* current_id = g_app_info_get_id(current);
        // current_id belongs to current, so the comparison comes before the unref.
        const bool ours = current_id != nullptr && id == current_id;
        g_object_unref(current);
        if (ours) return;
    }
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (info == nullptr) {
        std::cerr << "[shell] the desktop does not list the qelchat link entry\n";
        return;
    }
    GError* error = nullptr;
    if (!g_app_info_set_as_default_for_type(G_APP_INFO(info), kSchemeType, &error)) {
        std::cerr << "[shell] qelchat links could not be given to this program: " << (error ? error->message : "") << "\n";
        g_clear_error(&error);
    }
    g_object_unref(info);
}

}  // namespace ovik::platform
