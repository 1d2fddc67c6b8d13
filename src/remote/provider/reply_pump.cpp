/*
 * Moves the pieces of one HTTP stream into a relay buffer, waits out a grace period, then hands
 * the reply to the page if the buffer can still be claimed. It ends early when the buffer takes no
 * more or the runtime stops.
 */
#include "remote/provider/reply_pump.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/utf8.hpp"

namespace ovik::remote {

namespace net = boost::asio;

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): rt outlives the runtime's tasks
core::Task<void> reply_pump(core::Runtime& rt, std::shared_ptr<RelayBuffers> buffers, RelayHandle handle,
                            std::unique_ptr<models::HttpStream> body, std::shared_ptr<RemoteShared> shared, RelayTimeouts limits) {
    std::string piece;
    for (;;) {
        auto next = body->next_piece(piece);
        const auto step = co_await std::move(next);
        if (step == models::HttpStream::Step::Piece) {
            // Over the cap, or released: reading ends here and nothing is saved.
            if (buffers->append(handle, piece, shared->now()) != RelayBuffers::Append::Continue) co_return;
            continue;
        }
        // A body that broke off, went silent too long or was stopped is never saved.
        buffers->finish(handle, step == models::HttpStream::Step::End, shared->now());
        break;
    }
    // The stream is dropped now rather than held through the grace wait.
    body.reset();

    auto executor = co_await net::this_coro::executor;
    net::steady_timer grace(executor, limits.save_grace);
    {
        core::CancelOnStop stop(rt.stop_token(), executor, [&grace] { grace.cancel(); });
        auto [ec] = co_await grace.async_wait(net::as_tuple(net::use_awaitable));
        // The token is checked as well as the error, since a stop can come just as the timer
        // expires normally.
        if (ec || rt.stop_token().stop_requested()) co_return;
    }
    auto claimed = buffers->claim_for_save(handle, shared->now());
    // Nothing to claim when the phone released the buffer or the reply failed.
    if (!claimed) co_return;
    // JSON serialisation throws on invalid UTF-8 by default, so the raw bytes are converted first.
    nlohmann::json args{{"reply", std::move(claimed->first)}, {"body", core::utf8_lossy(claimed->second)}};
    auto trip = relay_to_page(shared, std::string(kReplySaveCmd), std::move(args), limits.save);
    const RelayOutcome out = co_await std::move(trip);
    // No answer counts as not saved, which frees the buffer for the phone again.
    buffers->save_result(handle, out.answered && out.ok);
}

}  // namespace ovik::remote
