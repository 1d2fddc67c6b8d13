#pragma once
// The user's answer to an extension's held network request, as `ext_net_answer` takes it.
#include "ipc/arg_decode.hpp"

namespace ovik::extensions {

// In JSON: "deny", "once", "always" (this host, in the place the review names),
// "always_all" (this host, in every chat).
enum class Answer { Deny, Once, Always, AlwaysAll };

// The word as a JSON string, or as an object with the word as its only key and null as its
// value. Anything else throws ipc::DecodeError with the reader's description.
Answer net_answer_decode(const ipc::Json& value);

}  // namespace ovik::extensions

namespace ovik::ipc {

template <>
struct ArgDecoder<extensions::Answer> {
    static extensions::Answer decode(const Json& j) { return extensions::net_answer_decode(j); }
};

}  // namespace ovik::ipc
