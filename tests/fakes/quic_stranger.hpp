#pragma once
// A stranger on the QUIC link: a client with a fresh key of its own that dials an endpoint,
// does one thing on its stream and watches what comes back.
#include <chrono>
#include <cstddef>
#include <string>

#include "core/crypto.hpp"
#include "core/runtime.hpp"
#include "platform/quic/quic_endpoint.hpp"

namespace ovik::test {

enum class StrangerAct {
    Silent,      // opens no stream and writes nothing
    Junk,        // writes 4 KiB of random bytes on its stream
    HugePrefix,  // writes a frame length of 64 MiB, then a little of the frame
    Bytes,       // writes the visit's `bytes` (a record of its own making)
};

struct StrangerVisit {
    std::string alpn = "qel-sync/1";
    std::string source_ip = "127.0.0.1";  // any 127/8 address: a source of its own
    StrangerAct act = StrangerAct::Silent;
    std::chrono::milliseconds watch{1000};  // how long it listens after its act
    core::Bytes bytes;                      // for StrangerAct::Bytes
};

struct StrangerSaw {
    bool connected = false;    // the handshake completed
    std::string error;         // the dial's failure
    std::size_t received = 0;  // stream bytes that came to it
    bool closed_by_peer = false;
};

// Dials `target` at `addr`; returns after the watch, or sooner when the connection ends.
// `rt` is the test's runtime, which outlives the task.
core::Task<StrangerSaw> quic_stranger_visit(core::Runtime& rt, platform::quic::EndpointId target,
                                            platform::quic::UdpAddr addr, StrangerVisit visit);

}  // namespace ovik::test
