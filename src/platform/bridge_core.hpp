#pragma once
// What the headless shell's bridge shares between its connections: the token, the handlers, the
// open web views and the windows. It runs on the runtime's I/O loop: the shared lists on a
// strand of their own, the listener and each connection on the serving core's (bridge_http.hpp).
// Connections hold a shared_ptr to it; anything else that may outlive it (a responder kept by
// a worker) holds a weak_ptr.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "core/http_listener.hpp"
#include "core/runtime.hpp"
#include "platform/bridge_dialogs.hpp"
#include "platform/bridge_frame.hpp"
#include "platform/headless_shell.hpp"
#include "platform/monitors.hpp"
#include "platform/tray_record.hpp"
#include "platform/window_registry.hpp"

namespace ovik::platform::bridge {

// One web view's connection, as the core sees it. send() and close() may be called from any
// thread: they are carried out on the connection's strand, in call order.
class IpcPeer {
public:
    virtual ~IpcPeer() = default;
    virtual const std::string& label() const = 0;
    virtual void send(Frame frame) = 0;
    // The answer to a call: written at once when the caller is on the loop and the connection
    // is idle (an answer is the last thing its job does), else as send() does.
    virtual void send_answer(Frame frame) { send(std::move(frame)); }
    virtual void close() = 0;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    Core(HeadlessOptions options, core::Runtime& runtime);
    ~Core();

    // Binds, makes the token, writes the bridge file and starts accepting. Throws on failure.
    void start();
    // Waits until exit(); returns once no scheme handler runs any more.
    int run();
    void exit(int code);
    // Stops accepting, closes every connection and drops queued scheme requests; called once by
    // the shell's destructor.
    void shutdown();

    // True on the runtime's I/O loop.
    bool on_loop_thread() const { return runtime.on_io_thread(); }
    // At once when already on the core's strand, else queued to it.
    void on_loop(std::function<void()> task);
    // Always queued, even from the core's strand (no re-entry into a running handler).
    void later(std::function<void()> task);

    bool authorized(std::string_view candidate) const;

    // Handlers (set before run(); guarded anyway, since listeners may arrive late).
    void set_invoke_handler(InvokeHandler h);
    void set_window_event_handler(WindowEventHandler h);
    void register_scheme(const std::string& scheme, SchemeHandler h);
    void listen(const std::string& event, EventListener l);
    InvokeHandler invoke_handler() const;
    std::optional<SchemeHandler> scheme(const std::string& name) const;

    // Calls the window-event handler / the shell-event listeners now (on the calling strand).
    void deliver_window_event(const WindowEvent& ev);
    void deliver_shell_event(const std::string& name, const Json& payload);
    // Any thread: the window-event handler runs on the core's strand, after the current handler.
    void raise_window_event(WindowEvent ev);

    // Any thread: the open web views.
    std::uint64_t add_peer(std::weak_ptr<IpcPeer> peer);
    void remove_peer(std::uint64_t id);
    // Any thread: to every web view, or to those of one label.
    void broadcast(Frame frame, std::optional<std::string> label);
    void close_peers(const std::string& label);
    // Any thread: the open /platform connections (the desktop's side), and one frame to each;
    // answers how many it went to.
    std::uint64_t add_platform_peer(std::weak_ptr<IpcPeer> peer);
    void remove_platform_peer(std::uint64_t id);
    std::size_t send_platform(Frame frame);

    // Any thread: keeps an object alive (a request waiting for a worker's answer) until
    // unpark() hands it back; shutdown() drops what is still parked.
    std::uint64_t park(std::shared_ptr<void> object);
    std::shared_ptr<void> unpark(std::uint64_t id);

    // Runs `job` on the runtime's blocking pool, at most options.scheme_workers at a time.
    void run_scheme_job(std::function<void()> job);

    // Real windows behind the bridge (the GTK shell's automation bridge): the `/platform`
    // socket's window list and window events go to them instead of to the records here.
    struct RealWindows {
        std::function<Json()> list;                // the `windows` answer's array
        std::function<void(const Json&)> apply;    // one {"t":"window",...} message
    };

    const HeadlessOptions options;
    core::Runtime& runtime;
    std::optional<RealWindows> real_windows;  // set before start()
    WindowRegistry windows;
    MonitorList monitors;  // as the `/platform` socket last listed them
    DialogBroker dialogs;
    TrayRecord tray;
    std::string token;  // fixed by start()
    std::uint16_t port = 0;
    // A page message without a readable id is logged the first time only.
    std::atomic<bool> unreadable_logged{false};

private:
    void close_acceptor();
    void close_schemes();
    void start_scheme_job(std::function<void()> job);  // scheme_mutex_ held
    void scheme_job_done();

    core::IoStrand strand_;
    std::shared_ptr<core::ListenerHandle> listener_;
    std::optional<std::stop_callback<std::function<void()>>> on_stop_accepting_;

    std::mutex exit_mutex_;
    std::condition_variable exit_cv_;
    bool exited_ = false;
    int exit_code_ = 0;

    std::mutex scheme_mutex_;
    std::condition_variable scheme_idle_;
    std::deque<std::function<void()>> scheme_queue_;
    unsigned scheme_running_ = 0;
    bool scheme_closed_ = false;

    mutable std::mutex handlers_mutex_;
    InvokeHandler invoke_;
    WindowEventHandler window_events_;
    std::map<std::string, SchemeHandler> schemes_;
    std::multimap<std::string, EventListener> listeners_;

    std::mutex peers_mutex_;
    std::map<std::uint64_t, std::weak_ptr<IpcPeer>> peers_;
    std::map<std::uint64_t, std::weak_ptr<IpcPeer>> platform_peers_;
    std::uint64_t next_peer_ = 1;
    std::map<std::uint64_t, std::shared_ptr<void>> parked_;
    std::uint64_t next_parked_ = 1;
};

// Frames of the page protocol, serialised once (any thread).
std::string event_frame(const std::string& name, const ipc::EventPayload& payload);  // keeps member order
std::string dump_json(const Json& value);
std::string dump_value(const ipc::OrderedJson& value);  // keeps member order

}  // namespace ovik::platform::bridge
