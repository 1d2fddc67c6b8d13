/*
 * Builds one test environment in which the Discord commands run against a real encrypted library
 * and local fakes of the REST and gateway servers. The configuration takes its addresses from the
 * fakes and sets jitter and back-off to zero, so retries cost no time. Tests hand a command's
 * coroutine to run for its result, or to failure for its error text.
 */
#pragma once
// A real library (vault key, SQLCipher settings) with the Discord state pointed at the fakes.
#include <gtest/gtest.h>

#include "discord/discord.hpp"
#include "discord/token.hpp"
#include "fakes/discord_gateway.hpp"
#include "fakes/discord_rest.hpp"
#include "storage/card_library_fixture.hpp"
#include "storage/settings_store.hpp"
#include "support/http_loop.hpp"
#include "support/recording_shell.hpp"

namespace ovik::test {

struct BridgeRig {
    CardLibrary lib;
    fakes::DiscordRest rest;
    fakes::DiscordGateway gateway{fakes::DiscordGateway::Transport::Plain};
    HttpLoop loop;
    RecordingShell shell;
    // Members are built in declaration order and config() reads rest and gateway, so discord must
    // stay below both.
    discord::Discord discord{config()};

    // Tasks may still refer to the members, so the runtime stops before any of them is destroyed.
    ~BridgeRig() { loop.rt.shutdown(); }

    discord::DiscordConfig config() {
        discord::DiscordConfig c;
        c.api_base = rest.base();
        c.gateway_url = gateway.url();
        c.product_url = "https://example.test";
        c.pacing.jitter_ms = [] { return 0u; };
        c.pacing.backoff = [](std::chrono::milliseconds) { return std::chrono::milliseconds(0); };
        return c;
    }
    vault::Vault& vault() { return lib.v.vault; }
    void store_token(const std::string& token = "tok") {
        storage::settings_write(lib.db, vault(), discord::kTokenKey, token);
    }
    template <class T>
    T run(core::Task<T> task) {
        return loop.run(std::move(task));
    }
    // The text a coroutine fails with, or "<no error>".
    template <class T>
    std::string failure(core::Task<T> task) {
        try {
            loop.run(std::move(task));
        } catch (const std::exception& e) {
            return e.what();
        }
        return "<no error>";
    }
};

}  // namespace ovik::test
