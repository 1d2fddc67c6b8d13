/*
 * Turns a page's dialog request into a native chooser and sends the chosen paths back under the
 * request's id. The request's state is allocated on the heap, travels through GTK as signal data,
 * and is freed by the response callback. Opening returns without waiting, and a cancelled dialog,
 * an unknown kind or a failed handler is answered with an empty path list.
 */
#include "platform/gtk/file_chooser.hpp"

#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/bridge_core.hpp"

namespace fs = std::filesystem;

namespace ovik::platform {
namespace {

struct Pending {
    // Weak, so an open dialog does not keep its page alive.
    std::weak_ptr<bridge::IpcPeer> page;
    // Kept as raw JSON, so that it goes back with the type it came with.
    nlohmann::json id;
    std::string kind;
    bool multiple = false;
    DialogHandler handler;
};

void answer(const Pending& pending, std::vector<std::string> paths) {
    // The handler hears only of real choices. If it throws, the page gets no paths, so it never
    // receives a choice the handler failed to accept.
    if (pending.handler && !paths.empty()) {
        try {
            pending.handler(pending.kind, paths);
        } catch (const std::exception& e) {
            std::cerr << "[shell] a dialog's answer could not be recorded: " << error_text(e) << "\n";
            paths.clear();
        }
    }
    // Locked after the handler has run: a page that has closed misses the reply, but the choice is
    // still recorded.
    auto page = pending.page.lock();
    if (!page) return;
    const nlohmann::json frame{{"t", "dialog-result"}, {"id", pending.id}, {"paths", paths}};
    page->send(bridge::Frame(bridge::dump_json(frame)));
}

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
    // Takes back the ownership released when the signal was connected, so this must run just once
    // per dialog.
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    std::vector<std::string> paths;
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* f = files; f != nullptr; f = f->next) {
            if (f->data != nullptr && *static_cast<char*>(f->data) != '\0') paths.emplace_back(static_cast<char*>(f->data));
        }
        // Frees the list and its strings, which were copied above.
        g_slist_free_full(files, g_free);
    }
    // A single choice stays a single choice.
    if (!pending->multiple && paths.size() > 1) paths.resize(1);
    g_object_unref(dialog);
    answer(*pending, std::move(paths));
}

}  // namespace

void open_file_chooser(GtkWindow* parent, const std::shared_ptr<bridge::IpcPeer>& page, const nlohmann::json& msg,
                       DialogHandler handler) {
    auto id = msg.find("id");
    if (id == msg.end() || id->is_null()) return;  // nowhere to answer
    auto pending = std::make_unique<Pending>(Pending{page, *id, "", false, std::move(handler)});
    if (auto kind = msg.find("kind"); kind != msg.end() && kind->is_string()) pending->kind = kind->get<std::string>();
    const std::string& kind = pending->kind;
    // An unknown kind still gets an empty answer, so the page is not left waiting.
    if (kind != "open" && kind != "save" && kind != "folder") return answer(*pending, {});
    if (auto m = msg.find("multiple"); m != msg.end() && m->is_boolean()) pending->multiple = m->get<bool>();
    std::string title, default_path;
    if (auto t = msg.find("title"); t != msg.end() && t->is_string()) title = t->get<std::string>();
    if (auto p = msg.find("defaultPath"); p != msg.end() && p->is_string()) default_path = p->get<std::string>();

    const GtkFileChooserAction action = kind == "save"     ? GTK_FILE_CHOOSER_ACTION_SAVE
                                        : kind == "folder" ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                                           : GTK_FILE_CHOOSER_ACTION_OPEN;
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(title.c_str(), parent, action, nullptr, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    if (kind != "save") gtk_file_chooser_set_select_multiple(chooser, pending->multiple);
    if (kind == "save") gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!default_path.empty()) {
        std::error_code ec;
        const fs::path path(default_path);
        // A directory opens as it is. For a save, "/tmp/a.txt" opens /tmp with "a.txt" filled in,
        // while a bare "a.txt" sets only the name. The error_code overloads make an unreadable
        // path count as absent instead of throwing.
        if (fs::is_directory(path, ec)) {
            gtk_file_chooser_set_current_folder(chooser, path.c_str());
        } else if (kind == "save") {
            if (path.has_parent_path() && fs::is_directory(path.parent_path(), ec))
                gtk_file_chooser_set_current_folder(chooser, path.parent_path().c_str());
            gtk_file_chooser_set_current_name(chooser, path.filename().c_str());
        } else if (fs::exists(path, ec)) {
            gtk_file_chooser_set_filename(chooser, path.c_str());
        }
    }
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    // Connected before the dialog is shown; from here on the callback owns the pending state.
    g_signal_connect(dialog, "response", G_CALLBACK(on_response), pending.release());
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace ovik::platform
