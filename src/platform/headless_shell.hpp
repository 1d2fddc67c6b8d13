#pragma once
// The headless shell: windows are in-memory records and the page is an outside client of a
// loopback HTTP + WebSocket bridge guarded by a random token.
//   /ipc?window=<label>   one web view of that window (JSON messages, see DESIGN.md)
//   /platform             simulated desktop events (window events, shell events)
//   GET /ovik-img/<key>   what the `ovik-img` scheme answers
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "platform/monitors.hpp"
#include "platform/shell.hpp"

namespace ovik::platform {

struct HeadlessOptions {
    std::string bind_address = "127.0.0.1";
    std::uint16_t port = 0;                      // 0: any free port
    std::optional<std::filesystem::path> bridge_file;  // written as {"port":N,"token":"..."} (0600)
    bool print_bridge_line = false;              // the same line on stdout
    unsigned scheme_workers = 4;                 // scheme requests served at once
    // Page origins allowed to open a WebSocket besides null and loopback (QEL_BRIDGE_ORIGINS).
    std::vector<std::string> extra_origins;
    // The GTK shell's automation bridge: it makes the account gate active, which closes its
    // connections. The headless shell's bridge is the page itself and stays outside the gate.
    bool account_gated = false;
};

class HeadlessShell : public Shell, public MonitorSource {
public:
    // Serves on `runtime`'s I/O loop; the runtime must outlive the shell.
    HeadlessShell(HeadlessOptions options, core::Runtime& runtime);
    ~HeadlessShell() override;

    // Binds the bridge and writes bridge.json; run() serves it. Throws on failure.
    void start();
    std::uint16_t port() const;
    const std::string& token() const;

    void create_window(const WindowConfig& config) override;
    std::optional<WindowState> window(const std::string& label) const override;
    std::vector<Monitor> monitors() const override;
    std::vector<std::string> window_labels() const override;
    void show(const std::string& label) override;
    void hide(const std::string& label) override;
    void focus(const std::string& label) override;
    void maximize(const std::string& label) override;
    void unminimize(const std::string& label) override;
    void set_inner_size(const std::string& label, int width, int height) override;
    void set_outer_position(const std::string& label, int x, int y) override;
    void request_close(const std::string& label) override;
    void destroy(const std::string& label) override;

    using ipc::EventSink::emit;
    using ipc::EventSink::emit_to;
    void emit(const std::string& event, const ipc::EventPayload& payload) override;
    void emit_to(const std::string& label, const std::string& event, const ipc::EventPayload& payload) override;
    // Sends {"t":"open-url","url":...} to the /platform connections.
    void open_url(const std::string& url) override;

    void set_invoke_handler(InvokeHandler handler) override;
    void set_window_event_handler(WindowEventHandler handler) override;
    void register_scheme(const std::string& scheme, SchemeHandler handler) override;
    void listen(const std::string& event, EventListener listener) override;
    // Dialogs go to the /platform clients (see bridge_dialogs.hpp).
    void set_dialog_handler(DialogHandler handler) override;
    void create_tray(const std::string& tooltip, const TrayLabels& labels, TrayEventHandler handler) override;
    bool has_tray() const override;
    void set_tray_labels(const TrayLabels& labels) override;
    void set_tray_tooltip(const std::string& tooltip) override;

    int run() override;
    void exit(int code) override;
    void post(std::function<void()> task) override;
    bool on_loop_thread() const override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// QEL_BRIDGE_PORT, or 0 when unset or not a port number.
std::uint16_t bridge_port_from_env();

}  // namespace ovik::platform
