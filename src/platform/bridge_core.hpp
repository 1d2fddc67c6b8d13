#pragma once
// What the headless shell's bridge shares between its connections: the event loop, the token,
// the handlers, the open web views and the windows. Connections hold a plain reference to it
// (they live inside its io_context); anything that may outlive it (a responder kept by a worker
// thread) holds a weak_ptr.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include "platform/headless_shell.hpp"
#include "platform/window_registry.hpp"

namespace ovik::platform::bridge {

using Frame = std::shared_ptr<const std::string>;

// One web view's connection, as the core sees it (loop thread only).
class IpcPeer {
public:
    virtual ~IpcPeer() = default;
    virtual const std::string& label() const = 0;
    virtual void send(Frame frame) = 0;
    virtual void close() = 0;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    explicit Core(HeadlessOptions options);
    ~Core();

    // Binds, makes the token, writes the bridge file and starts accepting. Throws on failure.
    void start();
    // Serves until exit(); returns once no scheme handler runs any more.
    int run();
    void exit(int code);
    // Stops the loop and the scheme workers; called once by the shell's destructor.
    void shutdown();

    bool on_loop_thread() const { return loop_thread_.load() == std::this_thread::get_id(); }
    // At once on the loop thread, else queued to it.
    void on_loop(std::function<void()> task);
    // Always queued, even from the loop thread (no re-entry into a running handler).
    void later(std::function<void()> task);

    bool authorized(std::string_view candidate) const;

    // Handlers (set before run(); guarded anyway, since listeners may arrive late).
    void set_invoke_handler(InvokeHandler h);
    void set_window_event_handler(WindowEventHandler h);
    void register_scheme(const std::string& scheme, SchemeHandler h);
    void listen(const std::string& event, EventListener l);
    InvokeHandler invoke_handler() const;
    std::optional<SchemeHandler> scheme(const std::string& name) const;

    // Loop thread: calls the window-event handler / the shell-event listeners now.
    void deliver_window_event(const WindowEvent& ev);
    void deliver_shell_event(const std::string& name, const Json& payload);
    // Any thread: the window-event handler runs on the loop, after the current handler.
    void raise_window_event(WindowEvent ev);

    // Loop thread: the open web views.
    std::uint64_t add_peer(std::weak_ptr<IpcPeer> peer);
    void remove_peer(std::uint64_t id);
    // Any thread: to every web view, or to those of one label.
    void broadcast(Frame frame, std::optional<std::string> label);
    void close_peers(const std::string& label);

    // Loop thread: keeps an object alive (a connection waiting for a worker's answer) until
    // unpark() hands it back; parked objects die before the io_context does.
    std::uint64_t park(std::shared_ptr<void> object);
    std::shared_ptr<void> unpark(std::uint64_t id);

    // Runs `job` on the bounded scheme pool.
    void run_scheme_job(std::function<void()> job);

    const HeadlessOptions options;
    boost::asio::io_context ioc{1};
    WindowRegistry windows;
    std::string token;  // fixed by start()
    std::uint16_t port = 0;

private:
    void accept();
    void stop_scheme_pool();

    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
    std::optional<boost::asio::ip::tcp::acceptor> acceptor_;
    std::unique_ptr<boost::asio::thread_pool> scheme_pool_;
    std::atomic<std::thread::id> loop_thread_{};
    std::atomic<int> exit_code_{0};

    mutable std::mutex handlers_mutex_;
    InvokeHandler invoke_;
    WindowEventHandler window_events_;
    std::map<std::string, SchemeHandler> schemes_;
    std::multimap<std::string, EventListener> listeners_;

    std::map<std::uint64_t, std::weak_ptr<IpcPeer>> peers_;  // loop thread only
    std::uint64_t next_peer_ = 1;
    std::map<std::uint64_t, std::shared_ptr<void>> parked_;  // loop thread only
    std::uint64_t next_parked_ = 1;
};

// Frames of the page protocol, serialised once (any thread).
std::string event_frame(const std::string& name, const Json& payload);
std::string dump_json(const Json& value);
std::string dump_value(const ipc::OrderedJson& value);  // keeps member order

}  // namespace ovik::platform::bridge
