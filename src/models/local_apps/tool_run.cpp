/*
 * Starts a program in its own ProcessGroup and turns the way it ends into a single ToolRun. The
 * exit wait, the deadline timer and the stop callback share one strand, so the timed_out flag they
 * touch needs no lock. Both the deadline and the runtime's stop only kill the group; the result
 * still comes through the wait.
 */
#include "models/local_apps/tool_run.hpp"

#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "models/process_group.hpp"

namespace ovik::models {

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<ToolRun> run_tool(core::Runtime& rt, std::filesystem::path program, std::vector<std::string> args,
                             std::filesystem::path cwd, std::optional<std::chrono::milliseconds> deadline) {
    namespace asio = boost::asio;
    const asio::any_io_executor strand = rt.make_strand();
    SpawnSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.cwd = std::move(cwd);
    spec.quiet = true;
    std::shared_ptr<ProcessGroup> group;
    try {
        group = ProcessGroup::spawn(spec, strand);
    } catch (const std::exception&) {
        // A program that could not be spawned is a result, not an exception: the default kind is
        // NotStarted.
        co_return ToolRun{};
    }
    // The timer and the wait both live on the group's strand.
    auto timer = std::make_shared<asio::steady_timer>(strand);
    auto timed_out = std::make_shared<bool>(false);
    if (deadline) {
        timer->expires_after(*deadline);
        // The handler holds its own references to the group and the flag, so both outlive a run
        // that ends first.
        timer->async_wait([group, timed_out](const boost::system::error_code& ec) {
            if (ec) return;
            *timed_out = true;
            group->kill_now();
        });
    }
    core::CancelOnStop on_stop(rt.stop_token(), strand, [group] { group->kill_now(); });
    auto wait = asio::co_spawn(strand, group->wait(), asio::use_awaitable);
    const std::optional<int> code = co_await std::move(wait);
    // Read and cancelled on the strand, where the timer's handler runs.
    auto finish = asio::co_spawn(
        strand,
        [timer, timed_out]() -> core::Task<bool> {
            // Cancelling makes a pending handler arrive with an error code, so it returns without
            // killing anything.
            timer->cancel();
            co_return *timed_out;
        },
        asio::use_awaitable);
    const bool late = co_await std::move(finish);
    // Tested before the code, since a group killed at its deadline may also yield an exit code.
    if (late) co_return ToolRun{ToolRun::Kind::TimedOut, -1};
    if (!code) co_return ToolRun{ToolRun::Kind::WaitFailed, -1};
    co_return ToolRun{ToolRun::Kind::Exited, *code};
}

}  // namespace ovik::models
