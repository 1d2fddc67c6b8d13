#include "platform/secret_service_store.hpp"

#include <libsecret/secret.h>

#include <condition_variable>
#include <thread>

#include "core/error.hpp"

namespace ovik::platform {
namespace {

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

// Cancels the libsecret call in flight once the deadline passes, from a watchdog thread
// (GCancellable may be cancelled from any thread).
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds limit) : cancellable_(g_cancellable_new()) {
        watchdog_ = std::thread([this, limit] {
            std::unique_lock lock(mutex_);
            if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
                expired_ = true;
                g_cancellable_cancel(cancellable_);
            }
        });
    }
    ~Deadline() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        cv_.notify_all();
        watchdog_.join();
        g_object_unref(cancellable_);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    bool expired() {
        std::lock_guard lock(mutex_);
        return expired_;
    }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool done_ = false;
    bool expired_ = false;
    std::thread watchdog_;
};

// The text of a failed call (consumes `error`).
std::string failure_text(GError* error, Deadline& deadline) {
    std::string text = deadline.expired() ? SecretServiceStore::kTimeoutText
                       : error != nullptr ? error->message
                                          : "the Secret Service failed";
    if (error != nullptr) g_error_free(error);
    return text;
}

}  // namespace

SecretServiceStore::SecretServiceStore(std::chrono::milliseconds deadline) : deadline_(deadline) {}

SecretServiceStore::Probe SecretServiceStore::probe() const {
    std::lock_guard lock(mutex_);
    Probe out;
    Deadline deadline(deadline_);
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
        out.reason = error != nullptr || deadline.expired() ? failure_text(error, deadline)
                                                            : "the Secret Service has no default collection";
    }
    g_object_unref(service);
    return out;
}

std::optional<std::string> SecretServiceStore::get(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), deadline.cancellable(), &error, "service", service.c_str(),
                                                "account", account.c_str(), nullptr);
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
    Deadline deadline(deadline_);
    GError* error = nullptr;
    const std::string label = service + " " + account;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                                   deadline.cancellable(), &error, "service", service.c_str(), "account",
                                                   account.c_str(), nullptr);
    if (!ok || error != nullptr) throw Error(failure_text(error, deadline));
}

bool SecretServiceStore::remove(const std::string& service, const std::string& account) {
    std::lock_guard lock(mutex_);
    Deadline deadline(deadline_);
    GError* error = nullptr;
    const gboolean removed = secret_password_clear_sync(schema(), deadline.cancellable(), &error, "service",
                                                        service.c_str(), "account", account.c_str(), nullptr);
    if (error != nullptr) throw Error(failure_text(error, deadline));
    return removed != FALSE;
}

}  // namespace ovik::platform
