/*
 * Decides how the user can prove themselves and runs that proof as blocking D-Bus calls. Both the
 * availability question and the verify take their own reference to one cached connection, look for
 * an enrolled finger first, and turn to polkit only without one. A fingerprint verify subscribes
 * to signals, claims the reader, then starts attempts until a final status, the deadline or a
 * stop; GDBus's worker thread hands the status over through a mutex-guarded wait object. A
 * password verify is a single long call that the stop token can cancel. Expected refusals become
 * result codes, while other bus failures are thrown as Error.
 */
#include "platform/fprint_polkit.hpp"

#include <gio/gio.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <optional>
#include <vector>

#include "core/error.hpp"

namespace ovik::platform {
namespace {

constexpr const char* kBus = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr const char* kFprint = "net.reactivated.Fprint";
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManager = "net.reactivated.Fprint.Manager";
constexpr const char* kDevice = "net.reactivated.Fprint.Device";
constexpr const char* kPolkit = "org.freedesktop.PolicyKit1";
constexpr const char* kAuthorityPath = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kAuthority = "org.freedesktop.PolicyKit1.Authority";
// The flag that lets polkit open its dialog: password_verify passes it, password_state passes 0 so
// that the question stays silent.
constexpr guint32 kAllowUserInteraction = 1;
// The limit in milliseconds for calls that name none; password_verify sets its own, since a person
// has to type meanwhile.
constexpr int kCallMs = 5000;

// A reference to the connection, held for one call of the provider.
struct BusRef {
    GDBusConnection* conn;
    // Takes over the reference it is given and adds none, so it must be handed the result of bus()
    // and nothing borrowed.
    explicit BusRef(GDBusConnection* c) : conn(c) {}
    ~BusRef() { g_object_unref(conn); }
    BusRef(const BusRef&) = delete;
    BusRef& operator=(const BusRef&) = delete;
};

// One method call's outcome: the reply, or the D-Bus error's name and text.
struct Reply {
    GVariant* value = nullptr;
    std::string error_name;  // "" for a failure of GIO's own (no bus, cancelled, timed out)
    std::string error_text;
    bool cancelled = false;
    bool timed_out = false;

    Reply() = default;
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    // The reply is owned here, so strings borrowed from it with "&s" or "&o" are valid only while
    // this object lives.
    ~Reply() {
        if (value) g_variant_unref(value);
    }
    explicit operator bool() const { return value != nullptr; }
    bool is(const char* name) const { return error_name == name; }
};

// `args` is floating and consumed.
void call(Reply& out, GDBusConnection* conn, const char* dest, const char* path, const char* iface, const char* method,
          GVariant* args, const char* reply_type, int timeout_ms = kCallMs, GCancellable* cancel = nullptr) {
    GError* error = nullptr;
    out.value = g_dbus_connection_call_sync(conn, dest, path, iface, method, args,
                                            reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE,
                                            timeout_ms, cancel, &error);
    if (out.value) return;
    if (error) {
        // Only an error sent by the peer has a remote name. Stripping removes the prefix GDBus
        // puts before the message, so error_text keeps just the peer's own words.
        if (gchar* remote = g_dbus_error_get_remote_error(error)) {
            out.error_name = remote;
            g_free(remote);
            g_dbus_error_strip_remote_error(error);
        }
        out.cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        out.timed_out = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT);
        out.error_text = error->message;
        g_error_free(error);
    } else {
        out.error_text = "the bus call failed";
    }
}

// A call whose answer does not matter (a release, a stop, a match rule).
void call_quietly(GDBusConnection* conn, const char* dest, const char* path, const char* iface, const char* method,
                  GVariant* args) {
    Reply ignored;
    call(ignored, conn, dest, path, iface, method, args, nullptr);
}

// Compares the full name: "AlreadyInUse" matches "net.reactivated.Fprint.Error.AlreadyInUse".
bool is_fprint_error(const Reply& r, const char* what) { return r.error_name == std::string(kFprint) + ".Error." + what; }

// What fprintd knows of the user: the default reader, and whether one of their fingers is on it.
struct Fingerprint {
    std::string device;  // the reader's object path; "" without one
    bool enrolled = false;
};

// The two fields tell three cases apart: no device, a device without a finger of this user, and a
// device with one. A failed finger listing counts as the second case, so the callers go on to the
// password.
Fingerprint fingerprint_state(GDBusConnection* conn) {
    Fingerprint out;
    Reply device;
    call(device, conn, kFprint, kManagerPath, kManager, "GetDefaultDevice", nullptr, "(o)");
    // No fprintd, or no reader: the password stands in.
    if (!device) return out;
    const gchar* path = nullptr;
    g_variant_get(device.value, "(&o)", &path);
    out.device = path;
    Reply fingers;
    // The empty name is the caller's own user.
    call(fingers, conn, kFprint, out.device.c_str(), kDevice, "ListEnrolledFingers", g_variant_new("(s)", ""), "(as)");
    if (fingers) {
        GVariantIter* iter = nullptr;
        g_variant_get(fingers.value, "(as)", &iter);
        out.enrolled = g_variant_iter_n_children(iter) > 0;
        g_variant_iter_free(iter);
    }
    return out;
}

// The subject polkit judges: this connection, which the bus vouches for.
GVariant* own_subject(GDBusConnection* conn) {
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&details, "{sv}", "name", g_variant_new_string(g_dbus_connection_get_unique_name(conn)));
    return g_variant_new("(sa{sv})", "system-bus-name", &details);
}

// Builds the arguments for both the silent question and the real one, so both name the same
// subject and action. The details dictionary is left empty; the result is floating and is consumed
// by call().
GVariant* authorization_args(GDBusConnection* conn, guint32 flags, const std::string& cancellation_id) {
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE("a{ss}"));
    return g_variant_new("(@(sa{sv})sa{ss}us)", own_subject(conn), kUnlockAction, &details, flags, cancellation_id.c_str());
}

// Absent is kept apart from Denied because the callers then report the state of the reader instead
// of a policy refusal.
enum class Password { Absent, Denied, Allowed };

// Whether polkit would let the user prove themselves for the action (asking nothing yet).
Password password_state(GDBusConnection* conn) {
    Reply r;
    call(r, conn, kPolkit, kAuthorityPath, kAuthority, "CheckAuthorization", authorization_args(conn, 0, ""),
         "((bba{ss}))");
    // No polkit, or the action is not installed.
    if (!r) return Password::Absent;
    gboolean authorized = FALSE, challenge = FALSE;
    g_variant_get(r.value, "((bb@a{ss}))", &authorized, &challenge, nullptr);
    // A challenge means that authentication could still grant the action: (false, true) is
    // Allowed, (false, false) is Denied.
    return authorized || challenge ? Password::Allowed : Password::Denied;
}

// What one verify waits for, filled by the message filter.
struct VerifyWait {
    std::string owner;   // fprintd's unique name: only its signals count
    std::string device;  // the reader's path
    std::mutex mu;
    // The _any variant is needed for the wait that takes a stop token.
    std::condition_variable_any cv;
    std::optional<std::string> result;  // the final status of the current attempt
    bool gone = false;                  // fprintd left the bus

    // Runs for each incoming message on the connection, not only those the match rules asked for,
    // so it checks the type, sender, interface, member and path itself. Missing header fields
    // become "" and match nothing.
    void heard(GDBusMessage* m) {
        if (g_dbus_message_get_message_type(m) != G_DBUS_MESSAGE_TYPE_SIGNAL) return;
        const std::string sender = g_dbus_message_get_sender(m) ? g_dbus_message_get_sender(m) : "";
        const std::string member = g_dbus_message_get_member(m) ? g_dbus_message_get_member(m) : "";
        const std::string iface = g_dbus_message_get_interface(m) ? g_dbus_message_get_interface(m) : "";
        const std::string path = g_dbus_message_get_path(m) ? g_dbus_message_get_path(m) : "";
        GVariant* body = g_dbus_message_get_body(m);
        // The body's type is checked before unpacking, because g_variant_get requires a format
        // that fits the value.
        if (sender == owner && iface == kDevice && member == "VerifyStatus" && path == device && body &&
            g_variant_is_of_type(body, G_VARIANT_TYPE("(sb)"))) {
            const gchar* status = nullptr;
            gboolean done = FALSE;
            g_variant_get(body, "(&sb)", &status, &done);
            // A retry prompt (finger too short, not centred) keeps the attempt going.
            if (!done) return;
            std::lock_guard lock(mu);
            result = status;
            cv.notify_all();
        } else if (sender == kBus && iface == kBus && member == "NameOwnerChanged" && body &&
                   g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
            const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
            g_variant_get(body, "(&s&s&s)", &name, &old_owner, &new_owner);
            // Any new owner other than the recorded one counts as gone, including "" when the name
            // is released. A restarted fprintd has another unique name and knows nothing of this
            // claim.
            if (std::string(name) != kFprint || std::string(new_owner) == owner) return;
            std::lock_guard lock(mu);
            gone = true;
            cv.notify_all();
        }
    }
};

// Hears fprintd's signals for one verify; the match rules and the filter go with it.
class VerifySignals {
public:
    // The filter is installed before the match rules, so no signal they let through can arrive
    // unheard. The constructor returns only once the bus has accepted both rules.
    VerifySignals(GDBusConnection* conn, std::shared_ptr<VerifyWait> wait) : conn_(conn) {
        status_rule_ = "type='signal',sender='" + std::string(kFprint) + "',interface='" + kDevice +
                       "',member='VerifyStatus',path='" + wait->device + "'";
        owner_rule_ = "type='signal',sender='" + std::string(kBus) + "',interface='" + kBus +
                      "',member='NameOwnerChanged',arg0='" + kFprint + "'";
        filter_ = g_dbus_connection_add_filter(
            conn_,
            [](GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) -> GDBusMessage* {
                // Returning the message passes it on to the connection's normal handling; a null
                // would drop it.
                if (incoming) (*static_cast<std::shared_ptr<VerifyWait>*>(data))->heard(message);
                return message;
            },
            new std::shared_ptr<VerifyWait>(std::move(wait)),
            [](gpointer data) { delete static_cast<std::shared_ptr<VerifyWait>*>(data); });
        for (const auto* rule : {&status_rule_, &owner_rule_}) {
            Reply r;
            call(r, conn_, kBus, kBusPath, kBus, "AddMatch", g_variant_new("(s)", rule->c_str()), nullptr);
            if (!r) {
                // A constructor that throws gets no destructor call, so the filter and any rule
                // already added are removed by hand.
                undo();
                throw Error(r.error_text);
            }
            added_.push_back(rule);
        }
    }
    ~VerifySignals() { undo(); }
    VerifySignals(const VerifySignals&) = delete;
    VerifySignals& operator=(const VerifySignals&) = delete;

private:
    // Removes only the rules the bus accepted, each with the same text it was added with.
    void undo() {
        for (const auto* rule : added_) call_quietly(conn_, kBus, kBusPath, kBus, "RemoveMatch", g_variant_new("(s)", rule->c_str()));
        added_.clear();
        g_dbus_connection_remove_filter(conn_, filter_);
    }

    GDBusConnection* conn_;
    std::string status_rule_, owner_rule_;
    // Points into the two rule strings above, which is one reason the class cannot be copied.
    std::vector<const std::string*> added_;
    guint filter_ = 0;
};

// The unique name that owns `name` now, or "".
std::string owner_of(GDBusConnection* conn, const char* name) {
    Reply r;
    call(r, conn, kBus, kBusPath, kBus, "GetNameOwner", g_variant_new("(s)", name), "(s)");
    if (!r) return {};
    const gchar* owner = nullptr;
    g_variant_get(r.value, "(&s)", &owner);
    return owner;
}

// The order matters: the owner is recorded, the signals are subscribed, the owner is checked
// again, and only then is the reader claimed. Policy refusals, a busy reader and a lost service
// come back as codes; an unrecognised error is thrown, and the guards still undo what was set up.
int fingerprint_verify(GDBusConnection* conn, const std::string& device, const SystemBiometricOptions& options,
                       const std::stop_token& stop) {
    auto wait = std::make_shared<VerifyWait>();
    wait->owner = owner_of(conn, kFprint);
    wait->device = device;
    if (wait->owner.empty()) return kBiometricResultDeviceNotPresent;
    VerifySignals signals(conn, wait);
    // It may have gone between the question and the rules.
    if (owner_of(conn, kFprint) != wait->owner) return kBiometricResultDeviceNotPresent;

    Reply claim;
    call(claim, conn, kFprint, device.c_str(), kDevice, "Claim", g_variant_new("(s)", ""), nullptr);
    if (!claim) {
        if (is_fprint_error(claim, "AlreadyInUse")) return kBiometricResultDeviceBusy;
        if (is_fprint_error(claim, "PermissionDenied")) return kBiometricResultDisabledByPolicy;
        // The bus's own errors, such as an unknown service, mean that fprintd cannot be reached,
        // which is reported like a missing reader.
        if (is_fprint_error(claim, "NoSuchDevice") || claim.error_name.starts_with("org.freedesktop.DBus.Error."))
            return kBiometricResultDeviceNotPresent;
        throw Error(claim.error_text);
    }
    // Created only after a successful claim, so each later way out releases the reader. Being
    // newer than the signals object, it is destroyed first, while the filter is still in place.
    struct Released {
        GDBusConnection* conn;
        const std::string& device;
        ~Released() { call_quietly(conn, kFprint, device.c_str(), kDevice, "Release", nullptr); }
    } released{conn, device};

    // One deadline covers all attempts: with 30 seconds, misses at 10 and 20 seconds leave 10 for
    // the third try.
    const auto deadline = std::chrono::steady_clock::now() + options.fingerprint_timeout;
    for (int attempt = 1;; ++attempt) {
        {
            std::lock_guard lock(wait->mu);
            // Cleared before VerifyStart, because the new status can arrive before that call
            // returns; clearing later could lose it. The gone flag is kept, since a lost owner
            // ends the whole verify.
            wait->result.reset();
        }
        Reply start;
        call(start, conn, kFprint, device.c_str(), kDevice, "VerifyStart", g_variant_new("(s)", "any"), nullptr);
        if (!start) {
            if (is_fprint_error(start, "NoEnrolledPrints")) return kBiometricResultNotConfiguredForUser;
            if (is_fprint_error(start, "NoSuchDevice") || start.error_name.starts_with("org.freedesktop.DBus.Error."))
                return kBiometricResultDeviceNotPresent;
            throw Error(start.error_text);
        }
        std::optional<std::string> result;
        bool gone = false;
        {
            std::unique_lock lock(wait->mu);
            // Returns on a final status, a lost owner, the deadline or a stop request. The
            // predicate also catches a status that came before the wait began.
            wait->cv.wait_until(lock, stop, deadline, [&] { return wait->result.has_value() || wait->gone; });
            result = wait->result;
            gone = wait->gone;
        }
        // Also after a final status: fprintd wants it before the next start or the release.
        if (!gone) call_quietly(conn, kFprint, device.c_str(), kDevice, "VerifyStop", nullptr);
        // Checked before the result, so not even a match counts once the owner has changed.
        if (gone) return kBiometricResultDeviceNotPresent;
        if (!result) return kBiometricCanceled;  // the timeout passed, or the program is stopping
        if (*result == "verify-match") return kBiometricVerified;
        if (*result == "verify-disconnected") return kBiometricResultDeviceNotPresent;
        // Only a plain mismatch earns another try; any other final status ends the verify.
        if (*result != "verify-no-match") return kBiometricCanceled;
        // With 3 tries, the first and second mismatch loop back and the third returns here.
        if (attempt >= options.fingerprint_tries) return kBiometricRetriesExhausted;
    }
}

// Blocks while polkit's agent asks the user. Success needs the authorized flag; a reply without it
// counts as cancelled.
int password_verify(GDBusConnection* conn, const SystemBiometricOptions& options, const std::stop_token& stop) {
    static std::atomic<unsigned> next{0};
    // The counter gives each request its own id ("qel-unlock-1", then "qel-unlock-2"), by which a
    // later cancel call names exactly this request, even with several running.
    const std::string id = "qel-unlock-" + std::to_string(++next);
    GCancellable* cancel = g_cancellable_new();
    Reply r;
    {
        // If a stop was already requested, the callback runs right here and the call fails at
        // once. Leaving this block waits for a running callback, so the cancellable can be
        // released afterwards.
        std::stop_callback on_stop(stop, [cancel] { g_cancellable_cancel(cancel); });
        const auto ms = options.password_timeout.count();
        call(r, conn, kPolkit, kAuthorityPath, kAuthority, "CheckAuthorization",
             authorization_args(conn, kAllowUserInteraction, id), "((bba{ss}))",
             ms > G_MAXINT ? G_MAXINT : static_cast<int>(ms), cancel);
    }
    g_object_unref(cancel);
    if (!r) {
        if (r.cancelled || r.timed_out) {
            // The agent's dialog goes away with the request.
            call_quietly(conn, kPolkit, kAuthorityPath, kAuthority, "CancelCheckAuthorization",
                         g_variant_new("(s)", id.c_str()));
            return kBiometricCanceled;
        }
        if (r.is("org.freedesktop.PolicyKit1.Error.Cancelled")) return kBiometricCanceled;
        throw Error(r.error_text);
    }
    gboolean authorized = FALSE, challenge = FALSE;
    g_variant_get(r.value, "((bb@a{ss}))", &authorized, &challenge, nullptr);
    return authorized ? kBiometricVerified : kBiometricCanceled;
}

}  // namespace

SystemBiometricProvider::SystemBiometricProvider(SystemBiometricOptions options, std::stop_token stop)
    : options_(std::move(options)), stop_(std::move(stop)) {}

SystemBiometricProvider::~SystemBiometricProvider() {
    if (!conn_) return;
    // Only a connection opened for a given address is this object's to close; the system bus
    // connection is shared by the process and just loses a reference.
    if (!options_.bus_address.empty()) g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
}

// Returns a new reference that the caller must drop, or throws Error. The lock is held while
// connecting, so concurrent callers wait and then share one connection.
GDBusConnection* SystemBiometricProvider::bus() {
    std::lock_guard lock(mutex_);
    // A closed connection is dropped here, so the next call after a bus failure connects anew.
    if (conn_ && g_dbus_connection_is_closed(conn_)) g_clear_object(&conn_);
    if (conn_) return static_cast<GDBusConnection*>(g_object_ref(conn_));
    GError* error = nullptr;
    if (options_.bus_address.empty()) {
        conn_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        // The shared system connection would otherwise end the process when the bus goes.
        if (conn_) g_dbus_connection_set_exit_on_close(conn_, FALSE);
    } else {
        // As a bus client, this connection registers itself and gets the unique name that
        // own_subject needs.
        conn_ = g_dbus_connection_new_for_address_sync(
            options_.bus_address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, &error);
    }
    if (!conn_) {
        std::string text = error ? error->message : "no system bus";
        g_clear_error(&error);
        throw Error(text);
    }
    return static_cast<GDBusConnection*>(g_object_ref(conn_));
}

// Drops only the caller's reference; conn_ keeps the connection open for later calls.
void SystemBiometricProvider::connect() { g_object_unref(bus()); }

int SystemBiometricProvider::availability() {
    // The local reference keeps the connection valid even if another thread replaces conn_ during
    // the calls.
    const BusRef ref(bus());
    GDBusConnection* conn = ref.conn;
    const Fingerprint finger = fingerprint_state(conn);
    if (finger.enrolled) return kBiometricAvailable;
    switch (password_state(conn)) {
        case Password::Allowed: return kBiometricAvailable;
        case Password::Denied: return kBiometricDisabledByPolicy;
        case Password::Absent: break;
    }
    return finger.device.empty() ? kBiometricDeviceNotPresent : kBiometricNotConfiguredForUser;
}

int SystemBiometricProvider::verify(const std::string&, const std::string&) {
    const BusRef ref(bus());
    GDBusConnection* conn = ref.conn;
    const Fingerprint finger = fingerprint_state(conn);
    // The state is asked afresh instead of relying on an earlier availability(). Once a finger is
    // enrolled, its outcome is final: a failed fingerprint does not fall back to the password.
    if (finger.enrolled) return fingerprint_verify(conn, finger.device, options_, stop_);
    switch (password_state(conn)) {
        case Password::Allowed: return password_verify(conn, options_, stop_);
        case Password::Denied: return kBiometricResultDisabledByPolicy;
        case Password::Absent: break;
    }
    return finger.device.empty() ? kBiometricResultDeviceNotPresent : kBiometricResultNotConfiguredForUser;
}

}  // namespace ovik::platform
