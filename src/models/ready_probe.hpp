#pragma once
// The loopback pieces around a starting server: the port it is given and the one request
// that tells whether its OpenAI-shaped API answers.
#include <chrono>
#include <cstdint>
#include <optional>

#include "core/http_engine.hpp"

namespace ovik::models {

// `preferred` (5001) when a listener can be bound on 127.0.0.1 there, else a port the system
// assigns; nothing when neither bind works. The probe listener is closed at once, so the port
// is only known to have been free at that moment.
std::optional<std::uint16_t> koboldcpp_port_pick(std::uint16_t preferred = 5001);

// GET http://127.0.0.1:{port}/v1/models without proxy within `timeout`; true on a 2xx status.
core::Task<bool> models_route_answers(core::HttpEngine& engine, std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace ovik::models
