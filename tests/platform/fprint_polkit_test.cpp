// The unlock prompt against a fake fprintd and a fake polkit authority on a private bus: what is
// available, a fingerprint that matches, misses, times out or goes away, and the password asked
// through polkit where no finger is enrolled.
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <gtest/gtest.h>

#include "platform/fprint_polkit.hpp"
#include "support/line_child.hpp"

using namespace std::chrono_literals;
using ovik::platform::SystemBiometricOptions;
using ovik::platform::SystemBiometricProvider;
using ovik::test::fake_program;
using ovik::test::LineChild;
namespace p = ovik::platform;

namespace {

// Members are built in the order they stand: the daemon must be up and have printed its address
// before a fake can be given that address. They are destroyed in reverse, so both fakes go before
// the bus they sit on.
struct AuthBus {
    LineChild daemon{{"dbus-daemon", "--session", "--nofork", "--print-address=1"}};
    // With --print-address=1 the daemon writes its address to standard output, and it is the first
    // line read from it.
    std::string address = daemon.line();
    std::optional<LineChild> fprintd, polkit;

    // "" leaves the service out.
    AuthBus(const std::string& fprint_mode, const std::string& polkit_mode) {
        // Each fake is waited for until it says "ready"; without that a provider could look for a
        // service that has not yet come up and take it for absent.
        if (!fprint_mode.empty()) {
            fprintd.emplace(std::vector<std::string>{fake_program("fake-fprintd"), address, fprint_mode});
            EXPECT_EQ(fprintd->line(), "ready");
        }
        if (!polkit_mode.empty()) {
            polkit.emplace(std::vector<std::string>{fake_program("fake-polkit"), address, polkit_mode});
            EXPECT_EQ(polkit->line(), "ready");
        }
    }

    // The options come by value, so a test can reuse its own set for a second provider;
    // bus_address is always overwritten with the private bus.
    std::unique_ptr<SystemBiometricProvider> provider(SystemBiometricOptions options = {}, std::stop_token stop = {}) {
        options.bus_address = address;
        return std::make_unique<SystemBiometricProvider>(options, stop);
    }
};

// Runs the blocking verify on another thread, leaving the test's own thread free to play the
// reader or the agent. The provider is held by reference, so it must outlive the future, whose
// destructor waits for the verify to end.
std::future<int> verify_later(SystemBiometricProvider& provider) {
    return std::async(std::launch::async, [&provider] { return provider.verify("main", "unlock"); });
}

// Gives -1 when the verify is still running at the limit. The five seconds also prove promptness:
// tests that set a one-minute timeout fail here unless something else ended the verify.
int outcome(std::future<int>& f, std::chrono::seconds limit = 5s) {
    if (f.wait_for(limit) != std::future_status::ready) return -1;
    return f.get();
}

}  // namespace

// The table also fixes which reason wins. "none" alone reports an absent device, but together with
// a policy that denies it reports the policy; "reader" without a usable password reports that
// nothing is set up for the user.
TEST(SystemBiometric, AvailabilityFollowsTheReaderTheFingersAndThePolicy) {
    const struct {
        const char* fprint;
        const char* polkit;
        int code;
    } cases[] = {
        {"enrolled", "", p::kBiometricAvailable},
        {"reader", "challenge", p::kBiometricAvailable},  // the password stands in
        {"", "challenge", p::kBiometricAvailable},
        {"reader", "", p::kBiometricNotConfiguredForUser},
        {"reader", "unregistered", p::kBiometricNotConfiguredForUser},
        {"none", "", p::kBiometricDeviceNotPresent},
        {"", "unregistered", p::kBiometricDeviceNotPresent},
        {"none", "deny", p::kBiometricDisabledByPolicy},
    };
    // Every case gets a bus and fakes of its own, so no state carries over from the row before.
    for (const auto& c : cases) {
        AuthBus bus(c.fprint, c.polkit);
        EXPECT_EQ(bus.provider()->availability(), c.code) << c.fprint << " / " << c.polkit;
    }
}

// The fake prints each call it receives, and reading those lines in turn checks their order:
// claim, start, stop, release.
TEST(SystemBiometric, AMatchingFingerVerifiesAndTheReaderIsLetGo) {
    AuthBus bus("enrolled", "challenge");
    auto provider = bus.provider();
    auto result = verify_later(*provider);
    EXPECT_EQ(bus.fprintd->line(), "claim");
    EXPECT_EQ(bus.fprintd->line(), "verify-start any");
    // A scan to repeat keeps the attempt going.
    EXPECT_EQ(bus.fprintd->ask("status verify-retry-scan 0"), "ok");
    // The retry status above went out with 0 and left the attempt running; this one carries 1 and
    // ends it, after which the stop must follow.
    EXPECT_EQ(bus.fprintd->ask("status verify-match 1"), "ok");
    EXPECT_EQ(bus.fprintd->line(), "verify-stop");
    EXPECT_EQ(bus.fprintd->line(), "release");
    EXPECT_EQ(outcome(result), p::kBiometricVerified);
}

TEST(SystemBiometric, AFingerThatNeverMatchesUsesUpItsTries) {
    AuthBus bus("enrolled", "");
    SystemBiometricOptions options;
    options.fingerprint_tries = 2;
    auto provider = bus.provider(options);
    auto result = verify_later(*provider);
    EXPECT_EQ(bus.fprintd->line(), "claim");
    // Two tries mean two rounds of start, no match and stop inside a single claim. A second
    // "claim" or an early "release" would show up as the wrong line.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(bus.fprintd->line(), "verify-start any");
        EXPECT_EQ(bus.fprintd->ask("status verify-no-match 1"), "ok");
        EXPECT_EQ(bus.fprintd->line(), "verify-stop");
    }
    EXPECT_EQ(bus.fprintd->line(), "release");
    EXPECT_EQ(outcome(result), p::kBiometricRetriesExhausted);
}

// First no status is ever sent, so only the 300 ms timeout can end the verify; then the timeout is
// a minute and only the stop token can. Both give the canceled code and both must still stop and
// release the reader.
TEST(SystemBiometric, AVerifyEndsWithinItsTimeoutOrWhenTheProgramStops) {
    AuthBus bus("enrolled", "");
    SystemBiometricOptions options;
    options.fingerprint_timeout = 300ms;
    auto provider = bus.provider(options);
    auto result = verify_later(*provider);
    EXPECT_EQ(bus.fprintd->line(), "claim");
    EXPECT_EQ(bus.fprintd->line(), "verify-start any");
    EXPECT_EQ(bus.fprintd->line(), "verify-stop");
    EXPECT_EQ(bus.fprintd->line(), "release");
    EXPECT_EQ(outcome(result), p::kBiometricCanceled);

    std::stop_source stop;
    options.fingerprint_timeout = 1min;
    auto stoppable = bus.provider(options, stop.get_token());
    auto stopped = verify_later(*stoppable);
    EXPECT_EQ(bus.fprintd->line(), "claim");
    EXPECT_EQ(bus.fprintd->line(), "verify-start any");
    // The stop is requested only after "verify-start" was seen, so it hits a verify that is really
    // waiting for a finger.
    stop.request_stop();
    EXPECT_EQ(outcome(stopped), p::kBiometricCanceled);
    EXPECT_EQ(bus.fprintd->line(), "verify-stop");
    EXPECT_EQ(bus.fprintd->line(), "release");
}

TEST(SystemBiometric, AReaderThatGoesAwayMidVerifyFailsAtOnce) {
    for (const char* going : {"status verify-disconnected 1", "vanish"}) {
        AuthBus bus("enrolled", "");
        SystemBiometricOptions options;
        // A minute is far beyond the five seconds outcome() waits, so waiting for the timeout
        // cannot pass for noticing the loss.
        options.fingerprint_timeout = 1min;
        auto provider = bus.provider(options);
        auto result = verify_later(*provider);
        EXPECT_EQ(bus.fprintd->line(), "claim");
        EXPECT_EQ(bus.fprintd->line(), "verify-start any");
        EXPECT_EQ(bus.fprintd->ask(going), "ok");
        EXPECT_EQ(outcome(result), p::kBiometricResultDeviceNotPresent) << going;
    }
}

// The verify is called on the test's own thread, as it has to return without the test answering
// anything.
TEST(SystemBiometric, AReaderHeldByAnotherProgramIsBusy) {
    AuthBus bus("busy", "");
    EXPECT_EQ(bus.provider()->verify("main", "unlock"), p::kBiometricResultDeviceBusy);
}

TEST(SystemBiometric, WithoutAFingerThePersonsOwnPasswordIsAskedThroughPolkit) {
    AuthBus bus("reader", "challenge");
    SystemBiometricOptions options;
    options.password_timeout = 2s;
    auto provider = bus.provider(options);
    // One provider serves both answers and the unanswered request below, so an earlier outcome
    // must not spoil a later request.
    for (const auto& [reply, code] : {std::pair{"answer yes", p::kBiometricVerified}, std::pair{"answer no", p::kBiometricCanceled}}) {
        auto result = verify_later(*provider);
        const std::string ask = bus.polkit->line();
        EXPECT_TRUE(ask.starts_with(std::string("ask ") + p::kUnlockAction + " self qel-unlock-")) << ask;
        EXPECT_EQ(bus.polkit->ask(reply), "ok");
        EXPECT_EQ(outcome(result), code) << reply;
    }

    // Unanswered: the request is withdrawn, so the agent's dialog closes too.
    auto result = verify_later(*provider);
    const std::string ask = bus.polkit->line();
    // The request's id is the last word of the "ask" line; the cancel must name that same id. With
    // the password timeout at 2 s, both cancel and outcome come within the 5 s limit.
    const std::string id = ask.substr(ask.rfind(' ') + 1);
    EXPECT_EQ(bus.polkit->line(), "cancel " + id);
    EXPECT_EQ(outcome(result), p::kBiometricCanceled);
}

// Here verify() itself is called, not availability(), and it answers with the matching result
// codes at once: no "ask" is read or replied to.
TEST(SystemBiometric, APolicyThatRefusesOrNoServiceAtAllAnswersWithoutAsking) {
    AuthBus refused("none", "deny");
    EXPECT_EQ(refused.provider()->verify("main", "unlock"), p::kBiometricResultDisabledByPolicy);
    AuthBus empty("none", "");
    EXPECT_EQ(empty.provider()->verify("main", "unlock"), p::kBiometricResultDeviceNotPresent);
    AuthBus no_finger("reader", "unregistered");
    EXPECT_EQ(no_finger.provider()->verify("main", "unlock"), p::kBiometricResultNotConfiguredForUser);
}
