/*
 * Takes incoming QUIC connections and lets one through to a session only after its first record
 * has opened under the group's keys. direct_accept_loop gives each connection its own
 * direct_accept_one, which checks in order of rising cost: a stream, a small frame, a readable
 * header, the keys, and then the opening of the hello. The first failure skips the remaining
 * checks and ends in unproven_fail. A connection that passes is admitted and handed to
 * direct_session_run together with the frame already read.
 */
#include <cstdio>

#include "core/error.hpp"
#include "sync/direct/direct_frames.hpp"
#include "sync/direct/direct_link.hpp"
#include "sync/direct/direct_session.hpp"
#include "sync/direct/direct_table.hpp"
#include "sync/group/membership.hpp"

namespace ovik::sync {

namespace {

constexpr std::int64_t kStrangerLogGapMs = 60'000;
constexpr const char* kPeerClosedText = "The other device closed the connection.";

// The steady clock does not jump when the system time is set, so the gap between log lines holds.
std::int64_t steady_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// An incoming connection that failed before its first record was proven: closed without a
// word. Only a member's published endpoint touches the note and the page; anyone else's
// failures are logged once a minute at most.
void unproven_fail(const DirectCtx& ctx, const std::shared_ptr<platform::quic::Connection>& conn,
                   const std::string& text) {
    // Closed first and with the same reason whatever went wrong; the actual text stays on this
    // side.
    conn->close(0, std::string(kReasonDone));
    const platform::quic::EndpointId remote = conn->remote_id();
    if (ctx.known_endpoint && ctx.known_endpoint(remote)) {
        std::fprintf(stderr, "[sync] direct: %s\n", text.c_str());
        direct_note_set(ctx.tables, text);
        if (ctx.raise_direct) ctx.raise_direct();
        return;
    }
    const std::int64_t now = steady_ms();
    std::int64_t last = ctx.tables.stranger_logged_ms.load();
    // A negative value counts as nothing logged yet. With the last line at 100000 and now at
    // 130000, 30000 is below the gap and nothing is written.
    if (last >= 0 && now - last < kStrangerLogGapMs) return;
    // Admissions can fail on several strands at once; the exchange succeeds for one of them, and
    // that one writes the line.
    if (!ctx.tables.stranger_logged_ms.compare_exchange_strong(last, now)) return;
    const std::string from = conn->remote_addr().address().to_string();
    std::fprintf(stderr, "[sync] direct: turned away an unproven connection from %s: %s\n", from.c_str(), text.c_str());
}

}  // namespace

core::Task<void> direct_accept_loop(DirectCtx ctx, std::shared_ptr<platform::quic::Endpoint> endpoint) {
    for (;;) {
        std::shared_ptr<platform::quic::Connection> conn;
        try {
            auto next = endpoint->accept();
            conn = co_await std::move(next);
        } catch (const std::exception&) {
            // A failed accept is treated like an endpoint that yields no connection: both end the
            // loop.
            conn.reset();
        }
        if (!conn) break;
        // Tested before any work is spent on the connection. It counts sessions, so connections
        // still in admission may not show in it yet.
        if (direct_session_count(ctx.tables) >= kDirectSessionCap) {
            conn->close(0, std::string(kReasonDone));
            continue;
        }
        // On a strand of its own, so a dialler that is slow to send its hello does not hold up the
        // next accept.
        ctx.rt.spawn_on(ctx.rt.make_strand(), "direct admission", direct_accept_one(ctx, conn));
    }
}

core::Task<void> direct_accept_one(DirectCtx ctx, std::shared_ptr<platform::quic::Connection> conn) {
    // Without an own id no session can be started, so the connection is closed with no note and no
    // log line.
    const std::optional<platform::quic::EndpointId> own = ctx.own_id ? ctx.own_id() : std::nullopt;
    if (!own) {
        conn->close(0, std::string(kReasonDone));
        co_return;
    }
    std::shared_ptr<platform::quic::Stream> stream;
    // Set by the first stage that fails; every later stage runs only while it is empty, so the
    // text names the earliest cause.
    std::optional<std::string> failure;
    try {
        auto accept = conn->accept_stream(ctx.stream_limit);
        stream = co_await std::move(accept);
        if (!stream) failure = std::string(kBrokeText) + "no stream came";
    } catch (const std::exception& e) {
        failure = kBrokeText + error_text(e);
    }
    // The dialler writes first: its first record, a hello under the group's keys, is read
    // within a small frame limit before anything is sent or any slot is taken.
    std::optional<core::Bytes> first;
    if (!failure) {
        try {
            auto read = frame_read(stream, kFirstFrameLimit, nullptr);
            first = co_await std::move(read);
            if (!first) failure = kPeerClosedText;
        } catch (const std::exception& e) {
            failure = kBrokeText + error_text(e);
        }
    }
    // Junk ends here, before any key is loaded for it.
    SyncRecord hello;
    if (!failure) {
        try {
            hello = record_header_read(*first);
        } catch (const std::exception& e) {
            failure = error_text(e);
        }
    }
    std::optional<SyncGroupKeys> keys;
    if (!failure) {
        try {
            // The load may block, so it runs off the strand. The function is copied into the
            // lambda, which then does not depend on `ctx`; an empty function gives no keys and so
            // ends as not being in a group.
            auto load = ctx.rt.run_blocking([f = ctx.group_keys] { return f ? f() : std::optional<SyncGroupKeys>(); });
            keys = co_await std::move(load);
            if (!keys) failure = kNotInGroupText;
        } catch (const std::exception& e) {
            failure = error_text(e);
        }
    }
    if (!failure) {
        try {
            // Opening the record is the proof that the dialler holds the group's keys. The content
            // is not used here and is wiped at once.
            core::Bytes plain = sync_record_open(*keys, hello, "hello", std::nullopt, 0);
            core::wipe(plain);
        } catch (const std::exception& e) {
            failure = error_text(e);
        }
    }
    if (failure) {
        unproven_fail(ctx, conn, *failure);
        co_return;
    }
    // Reached only after the proof, so no unproven connection is ever admitted.
    conn->admit();
    DirectSessionStart start;
    start.own = *own;
    start.stream = std::move(stream);
    // The hello has already been taken off the stream and cannot be read again, so the session
    // receives it here.
    start.first_frame = std::move(first);
    auto session = direct_session_run(ctx, conn, std::move(start));
    co_await std::move(session);
}

}  // namespace ovik::sync
