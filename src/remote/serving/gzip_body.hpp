#pragma once
// gzip for the phone server's bodies (zlib): compressing large replies for clients that take
// gzip, inflating compressed requests within a cap.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/runtime.hpp"
#include "remote/serving/remote_request.hpp"

namespace ovik::remote {

inline constexpr std::size_t kGzipFrom = 16384;

// One RFC 1952 stream at level 1, no name, time 0; nothing on an encoder error.
std::optional<std::string> gzip_fast(std::string_view input);
// The inflated bytes, stopping after `cap` bytes of output; nothing when the stream does not
// decode.
std::optional<std::string> gunzip_capped(std::string_view input, std::size_t cap);

// The first accept-encoding header names gzip (quality values are not read).
bool accepts_gzip(const HttpRequest& req);
// The body gzipped on the blocking pool when it is 16,384 bytes or more and the client takes
// gzip (`accepted`: accepts_gzip of its request); unchanged otherwise (also when the encoder
// fails). Throws when the worker fails.
core::Task<std::pair<std::string, bool>> gzip_if_accepted(core::Runtime& rt, std::string body, bool accepted);

}  // namespace ovik::remote
