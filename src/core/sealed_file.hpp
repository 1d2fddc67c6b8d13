#pragma once
// Sealed files of a document's size, read and written a piece at a time: the sealed text is
// never held whole beside its plaintext, nor faulted in as a fresh mapping of its own.
#include <sys/types.h>

#include <span>
#include <string>

#include "core/crypto.hpp"

namespace ovik::core {

// 0 and the opened plaintext in `out`, or the errno of opening the file; a file that is no
// blob or does not open fails as open_blob does, a read that fails midway with its errno.
// `sink` is open_blob's.
int open_sealed_file(const Key& key, const std::string& path, const PieceSink& sink, ByteBuffer& out);

// write_atomic of seal_blob_parts(key, parts, sink)'s text.
void write_sealed_file(const std::string& target, const Key& key, std::span<const std::span<const std::uint8_t>> parts,
                       const PieceSink& sink, mode_t mode);

}  // namespace ovik::core
