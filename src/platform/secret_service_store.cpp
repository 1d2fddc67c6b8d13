/*
 * Stores, reads and removes secrets through libsecret's blocking calls, bounded by a timer on the
 * runtime's loop. Each operation takes the mutex, arms a Deadline and passes its cancellable to
 * libsecret; on expiry the loop cancels it, and failure_text words the failed call as
 * kTimeoutText. get, set and remove throw that text, while probe returns it in `reason`. The bound
 * holds only while the runtime's loop is running, since the timer's wait is posted there.
 */
#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <atomic>
#include <memory>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "core/error.hpp"

namespace ovik::platform {
namespace {

namespace asio = boost::asio;

// The attribute names must match those passed to the lookup, store and clear calls; the null entry
// ends the list. Being static, the schema stays valid after the return.
const SecretSchema* schema() {
    static const SecretSchema s = {
        "vode.qel.desktop.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
    };
    return &s;
}

// Cancels the libsecret call in flight once the deadline passes, from a timer on the runtime's
// loop (GCancellable may be cancelled from any thread). The timer is touched only on its
// strand; what the timer's handler needs is shared, so the call may end first.
class Deadline {
public:
    Deadline(core::IoStrand strand, std::chrono::milliseconds limit)
        : shared_(std::make_shared<Shared>(strand, limit)) {
        // The timer's expiry is fixed when Shared is built, so a delay before this posted wait
        // starts does not lengthen the limit.
        asio::post(shared_->timer.get_executor(), [shared = shared_] {
            shared->timer.async_wait([shared](const boost::system::error_code& ec) {
                // Cancelling the timer gives an error code, but cannot recall a handler already
                // queued after expiry; `done` stops that one from cancelling a call that has
                // ended.
                if (ec || shared->done.load()) return;
                // Set before the cancel, so the thread it wakes already finds expired() true.
                shared->expired.store(true);
                g_cancellable_cancel(shared->cancellable);
            });
        });
    }
    ~Deadline() {
        shared_->done.store(true);
        // Posted after the wait on the same strand, so it cannot run before the timer is armed.
        asio::post(shared_->timer.get_executor(), [shared = shared_] { shared->timer.cancel(); });
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return shared_->cancellable; }
    bool expired() const { return shared_->expired.load(); }

private:
    struct Shared {
        Shared(core::IoStrand strand, std::chrono::milliseconds limit)
            : cancellable(g_cancellable_new()), timer(strand, limit) {}
        ~Shared() { g_object_unref(cancellable); }
        GCancellable* cancellable;
        asio::steady_timer timer;
        std::atomic<bool> done{false};
        std::atomic<bool> expired{false};
    };
    std::shared_ptr<Shared> shared_;
};

// The text of a failed call (consumes `error`). Only deadlines cancel calls, and GLib keeps
// a bus connection that a deadline cut short: a later call fails with that cancellation at
// once, which is the same service not answering in time.
std::string failure_text(GError* error, Deadline& deadline) {
    const bool cancelled = error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    // An expired deadline takes precedence over whatever error came back. The string copies the
    // message, so the error can be freed afterwards.
    std::string text = deadline.expired() || cancelled ? SecretServiceStore::kTimeoutText
                       : error != nullptr ? error->message
                                          : "the Secret Service failed";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

SecretServiceStore::SecretServiceStore(core::Runtime& runtime, std::chrono::milliseconds deadline)
    : strand_(runtime.make_strand()), deadline_(deadline) {}

SecretServiceStore::Probe SecretServiceStore::probe() const {
    std::lock_guard lock(mutex_);
    Probe out;
    // Started once the lock is held, so waiting behind another call uses up none of the limit. It
    // spans both calls below: with 5 s, a session opened in 4 s leaves 1 s for the collection.
    Deadline deadline(strand_, deadline_);
    GError* error = nullptr;
    // Opening a session needs the service itself to answer, not only the bus.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, deadline.cancellable(), &error);
    if (service == nullptr) {
        out.reason = failure_text(error, deadline);
        return out;
    }
    out.answers = true;
    SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, deadline.cancellable(), &error);
    if (collection != nullptr) {
        out.has_default = true;
        out.locked = secret_collection_get_locked(collection) != FALSE;
        g_object_unref(collection);
    } else {
        // A null collection without an error means the alias points at none, which is an answer
        // and not a failed call.
        out.reason = error != nullptr || deadline.expired() ? failure_text(error, deadline)
                                                            : "the Secret Service has no default collection";
    }
    g_object_unref(service);
    return out;
}

std::optional<std::string> SecretServiceStore::get(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    Deadline deadline(strand_, deadline_);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
    // A null secret without an error normally means no such entry; once the deadline has passed
    // that can't be relied on, so it throws instead of reporting absence.
    if (error != nullptr || (secret == nullptr && deadline.expired())) {
        if (secret != nullptr) secret_password_free(secret);
        throw Error(failure_text(error, deadline));
    }
    if (secret == nullptr) return std::nullopt;
    std::string out(secret);
    secret_password_free(secret);  // overwrites libsecret's copy
    return out;
}

void SecretServiceStore::set(const std::string& service, const std::string& account, const std::string& secret) {
    std::lock_guard lock(mutex_);
    Deadline deadline(strand_, deadline_);
    GError* error = nullptr;
    // The label is for display in keyring tools; items are found by their attributes. Storing the
    // same pair again replaces the secret.
    const std::string label = service + " " + account;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                   deadline.cancellable(), &error, "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
    if (!ok || error != nullptr) throw Error(failure_text(error, deadline));
}

bool SecretServiceStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    Deadline deadline(strand_, deadline_);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service",
                                                        service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) throw Error(failure_text(error, deadline));
    // False means no entry matched; a reported error has already thrown.
    return removed != FALSE;
}

}  // namespace ovik::platform
