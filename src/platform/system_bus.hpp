#pragma once
// One private connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS honoured) for one question,
// and the reply of one call on it: blocking round trips, for the blocking pool. A connection of
// its own, not GIO's shared one, so that a bus that went away is never asked again.
#include <string>
#include <utility>

#include "core/error.hpp"

// GIO's own names, declared here so the header needs no GIO include.
typedef struct _GDBusConnection GDBusConnection;  // NOLINT(bugprone-reserved-identifier)
typedef struct _GVariant GVariant;                // NOLINT(bugprone-reserved-identifier)

namespace ovik::platform {

class SystemBus {
public:
    SystemBus();
    ~SystemBus();
    SystemBus(const SystemBus&) = delete;
    SystemBus& operator=(const SystemBus&) = delete;

    bool open() const { return conn_ != nullptr; }
    // Throws ovik::Error with the reason the bus could not be reached.
    GDBusConnection* conn() const;

private:
    GDBusConnection* conn_ = nullptr;
    std::string text_;
};

// Where one call goes.
struct BusMethod {
    const char* dest;
    const char* path;
    const char* iface;
    const char* method;
};

// A call the remote refused or failed: its text, and the D-Bus name of its error ("" when none
// came back, as for a timeout).
class BusError : public Error {
public:
    BusError(const std::string& text, std::string name) : Error(text), name_(std::move(name)) {}
    const std::string& name() const { return name_; }

private:
    std::string name_;
};

// The reply of one call, of the GVariant type `type`; `args` is floating and consumed. Throws
// BusError with the remote's text, or "{service} did not answer in time." when `timeout_ms`
// passes first (a stalled daemon: GLib's own text names no one).
class BusReply {
public:
    BusReply(GDBusConnection* conn, const BusMethod& method, GVariant* args, const char* type, int timeout_ms,
             const std::string& service);
    ~BusReply();
    BusReply(const BusReply&) = delete;
    BusReply& operator=(const BusReply&) = delete;

    GVariant* value() const { return value_; }

private:
    GVariant* value_ = nullptr;
};

// Whether a service owns `name` on the system bus; false when no bus answers within
// `timeout_ms` either.
bool system_bus_name_owned(const char* name, int timeout_ms);

}  // namespace ovik::platform
