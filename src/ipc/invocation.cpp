#include "ipc/invocation.hpp"

namespace ovik::ipc {

void Responder::resolve(const OrderedJson& value) {
    if (claim()) send_value(value);
}

void Responder::resolve_bytes(std::vector<std::uint8_t> bytes) {
    if (claim()) send_bytes(std::move(bytes));
}

void Responder::resolve_text(std::string json_text) {
    if (claim()) send_text(std::move(json_text));
}

void Responder::reject(const std::string& text) {
    if (claim()) send_error(text);
}

}  // namespace ovik::ipc
