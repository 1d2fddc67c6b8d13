#include "core/crypto.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>
#include <type_traits>

#include <sys/mman.h>
#include <unistd.h>

#include <argon2.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/error.hpp"
#include "core/random.hpp"

namespace ovik::core {

namespace {

constexpr std::uint8_t kHeader[6] = {'O', 'V', 'I', 'K', '1', 0x01};
constexpr std::size_t kHeaderSize = sizeof(kHeader);
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kPrefixSize = kHeaderSize + kNonceSize;  // where the ciphertext starts
constexpr std::size_t kTagSize = 16;
static_assert(kPrefixSize + kTagSize == kSealOverhead);

// The largest plaintext AES-GCM is given here.
constexpr std::uint64_t kMaxPlaintext = std::uint64_t{1} << 36;

// EVP takes int lengths, so buffers go through in pieces. The output is reserved once at its
// final size and grows a piece at a time, never through a scratch copy. A piece is small while
// the same bytes are touched again (by a sink, or by zero-filling output that is then written
// over), so they are still in cache; otherwise as large as EVP takes.
constexpr std::size_t kCachePiece = 16 * 1024;
constexpr std::size_t kWholePiece = std::size_t{1} << 30;

template <class Out>
std::size_t piece_size(const PieceSink& sink) {
    return sink || std::is_same_v<Out, Bytes> ? kCachePiece : kWholePiece;
}

constexpr const char* kNotBlob = "not an OVIK blob";
constexpr const char* kOpenFailed = "decryption failed (wrong key or corrupt data)";
constexpr const char* kSealFailed = "encryption failed";

// Outputs at least this long get their pages faulted in ahead of the cipher.
constexpr std::size_t kPrefaultFrom = 4 * 1024 * 1024;

// A large output buffer that is a fresh mapping costs a fault every page while the cipher
// writes; faulting them in with one call costs far less. Memory the heap hands back already
// mapped gains nothing from it, so only a buffer whose first page is not resident is faulted
// in. Only a hint: it changes no bytes, and a kernel without it just says no.
void prefault_fresh(std::uint8_t* data, std::size_t size) {
#ifdef MADV_POPULATE_WRITE
    if (size < kPrefaultFrom) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + page - 1) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(page - 1);
    if (end <= begin) return;
    unsigned char resident = 0;
    if (::mincore(reinterpret_cast<void*>(begin), page, &resident) == 0 && (resident & 1) != 0) return;
    (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)size;
#endif
}

// Fetched once: an implicit fetch on every init costs more than sealing a small value.
const EVP_CIPHER* aes_256_gcm() {
    static const EVP_CIPHER* cipher = [] {
        const EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
        return fetched ? fetched : EVP_aes_256_gcm();
    }();
    return cipher;
}

struct CtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Wipes a key copy when the scope ends, however it ends.
struct KeyWiper {
    Key& key;
    ~KeyWiper() { wipe(key); }
};

template <class Out>
[[noreturn]] void fail_wiping(Out& partial, const char* text) {
    wipe(partial);
    throw Error(text);
}

// A context that seals the parts' concatenation under `key` with a fresh nonce (into `nonce`).
CipherCtx seal_start(const Key& key, std::span<const std::span<const std::uint8_t>> parts,
                     std::uint8_t (&nonce)[kNonceSize]) {
    std::size_t n = 0;
    for (const auto& part : parts) n += part.size();
    if (n > kMaxPlaintext) throw Error(kSealFailed);
    random_bytes(nonce);
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce, nullptr) != 1)
        throw Error(kSealFailed);
    return ctx;
}

// Seals `len` bytes of `in` into `out`; false when the cipher fails.
bool seal_piece(EVP_CIPHER_CTX* ctx, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
    int written = 0;
    return EVP_EncryptUpdate(ctx, out, &written, in, static_cast<int>(len)) == 1 && static_cast<std::size_t>(written) == len;
}

// The tag once every piece is through; false when the cipher fails.
bool seal_tag(EVP_CIPHER_CTX* ctx, std::uint8_t (&tag)[kTagSize]) {
    std::uint8_t tail[kTagSize];
    int tail_len = 0;
    return EVP_EncryptFinal_ex(ctx, tail, &tail_len) == 1 && tail_len == 0 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kTagSize, tag) == 1;
}

// One body for both output kinds: a Bytes output zero-fills each piece just before the cipher
// writes it, a ByteBuffer does not.
template <class Out>
Out seal_into(const Key& key, std::span<const std::span<const std::uint8_t>> parts, const PieceSink& sink) {
    std::uint8_t nonce[kNonceSize];
    CipherCtx ctx = seal_start(key, parts, nonce);
    std::size_t n = 0;
    for (const auto& part : parts) n += part.size();

    const std::size_t piece = piece_size<Out>(sink);
    Out out;
    out.reserve(n + kSealOverhead);
    prefault_fresh(out.data(), n + kSealOverhead);
    out.insert(out.end(), kHeader, kHeader + kHeaderSize);
    out.insert(out.end(), nonce, nonce + kNonceSize);
    for (const auto& part : parts) {
        for (std::size_t done = 0; done < part.size();) {
            const std::size_t len = std::min(piece, part.size() - done);
            const std::uint8_t* in = part.data() + done;
            if (sink) sink(std::span<const std::uint8_t>(in, len));
            const std::size_t at = out.size();
            out.resize(at + len);
            if (!seal_piece(ctx.get(), in, len, out.data() + at)) throw Error(kSealFailed);
            done += len;
        }
    }
    std::uint8_t tag[kTagSize];
    if (!seal_tag(ctx.get(), tag)) fail_wiping(out, kSealFailed);
    out.insert(out.end(), tag, tag + kTagSize);
    return out;
}

template <class Out>
Out open_into(const Key& key, std::span<const std::uint8_t> sealed, const PieceSink& sink) {
    if (sealed.size() < kPrefixSize || std::memcmp(sealed.data(), kHeader, kHeaderSize) != 0)
        throw Error(kNotBlob);
    if (sealed.size() < kSealOverhead) throw Error(kOpenFailed);
    const std::size_t n = sealed.size() - kSealOverhead;
    const std::uint8_t* nonce = sealed.data() + kHeaderSize;
    const std::uint8_t* ciphertext = sealed.data() + kPrefixSize;
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, ciphertext + n, kTagSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1)
        throw Error(kOpenFailed);

    const std::size_t piece = piece_size<Out>(sink);
    Out out;
    out.reserve(n);
    prefault_fresh(out.data(), n);
    bool ok = true;
    for (std::size_t done = 0; ok && done < n;) {
        const std::size_t len = std::min(piece, n - done);
        out.resize(done + len);
        int written = 0;
        ok = EVP_DecryptUpdate(ctx.get(), out.data() + done, &written, ciphertext + done, static_cast<int>(len)) == 1 &&
             static_cast<std::size_t>(written) == len;
        if (ok && sink) sink(std::span<const std::uint8_t>(out.data() + done, len));
        done += len;
    }
    // Unauthenticated plaintext never leaves: a bad tag wipes what was decrypted.
    std::uint8_t tail[kTagSize];
    int tail_len = 0;
    if (!ok || EVP_DecryptFinal_ex(ctx.get(), tail, &tail_len) != 1 || tail_len != 0)
        fail_wiping(out, kOpenFailed);
    return out;
}

// The scratch piece of the file roads: few system calls, and still well inside the heap's
// reuse (far below the size it maps afresh).
constexpr std::size_t kFilePiece = 256 * 1024;

}  // namespace

ByteBuffer open_blob_read(const Key& key, std::uint64_t size, const SealedReader& read, const PieceSink& sink) {
    std::uint8_t prefix[kPrefixSize];
    if (size < kPrefixSize || !read(0, prefix) || std::memcmp(prefix, kHeader, kHeaderSize) != 0) throw Error(kNotBlob);
    if (size < kSealOverhead) throw Error(kOpenFailed);
    if (size - kSealOverhead > std::numeric_limits<std::size_t>::max()) throw Error(kOpenFailed);
    const auto n = static_cast<std::size_t>(size - kSealOverhead);
    std::uint8_t tag[kTagSize];
    if (!read(size - kTagSize, tag)) throw Error(kOpenFailed);

    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), prefix + kHeaderSize, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) != 1)
        throw Error(kOpenFailed);

    const std::size_t piece = piece_size<ByteBuffer>(sink);
    ByteBuffer scratch(std::min(n, kFilePiece));
    ByteBuffer out;
    out.reserve(n);
    prefault_fresh(out.data(), n);
    bool ok = true;
    for (std::size_t done = 0; ok && done < n;) {
        const std::size_t chunk = std::min(scratch.size(), n - done);
        if (!read(kPrefixSize + done, std::span<std::uint8_t>(scratch.data(), chunk))) fail_wiping(out, kOpenFailed);
        for (std::size_t at = 0; ok && at < chunk;) {
            const std::size_t len = std::min(piece, chunk - at);
            out.resize(done + len);
            int written = 0;
            ok = EVP_DecryptUpdate(ctx.get(), out.data() + done, &written, scratch.data() + at, static_cast<int>(len)) ==
                     1 &&
                 static_cast<std::size_t>(written) == len;
            if (ok && sink) sink(std::span<const std::uint8_t>(out.data() + done, len));
            done += len;
            at += len;
        }
    }
    // As open_blob: unauthenticated plaintext never leaves.
    std::uint8_t tail[kTagSize];
    int tail_len = 0;
    if (!ok || EVP_DecryptFinal_ex(ctx.get(), tail, &tail_len) != 1 || tail_len != 0) fail_wiping(out, kOpenFailed);
    return out;
}

void seal_blob_parts_write(const Key& key, std::span<const std::span<const std::uint8_t>> parts, const PieceSink& sink,
                           const PieceSink& write) {
    std::uint8_t nonce[kNonceSize];
    CipherCtx ctx = seal_start(key, parts, nonce);

    // Sealed text gathers in one scratch piece, which goes out each time it is full.
    const std::size_t piece = sink ? kCachePiece : kFilePiece;
    ByteBuffer scratch;
    scratch.reserve(kFilePiece);
    scratch.insert(scratch.end(), kHeader, kHeader + kHeaderSize);
    scratch.insert(scratch.end(), nonce, nonce + kNonceSize);
    for (const auto& part : parts) {
        for (std::size_t done = 0; done < part.size();) {
            if (scratch.size() == kFilePiece) {
                write(std::span<const std::uint8_t>(scratch));
                scratch.clear();
            }
            const std::size_t len = std::min({piece, part.size() - done, kFilePiece - scratch.size()});
            const std::uint8_t* in = part.data() + done;
            if (sink) sink(std::span<const std::uint8_t>(in, len));
            const std::size_t at = scratch.size();
            scratch.resize(at + len);
            if (!seal_piece(ctx.get(), in, len, scratch.data() + at)) throw Error(kSealFailed);
            done += len;
        }
    }
    std::uint8_t tag[kTagSize];
    if (!seal_tag(ctx.get(), tag)) throw Error(kSealFailed);
    scratch.insert(scratch.end(), tag, tag + kTagSize);
    write(std::span<const std::uint8_t>(scratch));
}

bool same_secret(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool same_secret(std::string_view a, std::string_view b) { return same_secret(as_bytes(a), as_bytes(b)); }

void wipe(void* data, std::size_t size) {
    if (size != 0) OPENSSL_cleanse(data, size);
}

Bytes seal_blob(const Key& key, std::span<const std::uint8_t> plaintext) {
    const std::span<const std::uint8_t> parts[1] = {plaintext};
    return seal_into<Bytes>(key, parts, nullptr);
}

ByteBuffer seal_blob_parts(const Key& key, std::span<const std::span<const std::uint8_t>> parts, const PieceSink& sink) {
    return seal_into<ByteBuffer>(key, parts, sink);
}

Bytes open_blob(const Key& key, std::span<const std::uint8_t> sealed) { return open_into<Bytes>(key, sealed, nullptr); }

ByteBuffer open_blob(const Key& key, std::span<const std::uint8_t> sealed, const PieceSink& sink) {
    return open_into<ByteBuffer>(key, sealed, sink);
}

bool looks_sealed(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= 5 && std::memcmp(bytes.data(), kHeader, 5) == 0;
}

Key password_key_derive(std::span<const std::uint8_t> password, std::span<const std::uint8_t> salt,
                        std::uint32_t m_cost, std::uint32_t t_cost, std::uint32_t p_cost) {
    auto bad = [](const char* reason) { return Error(std::string("bad kdf params: ") + reason); };
    if (m_cost < 8 || std::uint64_t{m_cost} < 8 * std::uint64_t{p_cost}) throw bad("memory cost is too small");
    if (t_cost == 0) throw bad("time cost is too small");
    if (p_cost == 0) throw bad("not enough threads");
    if (p_cost > 16'777'215) throw bad("too many threads");

    auto failed = [](std::string reason) { return Error("kdf failed: " + reason); };
    if (salt.size() < ARGON2_MIN_SALT_LENGTH) throw failed("salt is too short");
    if (salt.size() > ARGON2_MAX_SALT_LENGTH) throw failed("salt is too long");
    if (password.size() > ARGON2_MAX_PWD_LENGTH) throw failed("password is too long");

    Key out{};
    argon2_context ctx{};
    ctx.out = out.data();
    ctx.outlen = static_cast<std::uint32_t>(out.size());
    // libargon2 only reads these buffers (no clear-password flag is set).
    ctx.pwd = const_cast<std::uint8_t*>(password.data());
    ctx.pwdlen = static_cast<std::uint32_t>(password.size());
    ctx.salt = const_cast<std::uint8_t*>(salt.data());
    ctx.saltlen = static_cast<std::uint32_t>(salt.size());
    ctx.t_cost = t_cost;
    ctx.m_cost = m_cost;
    ctx.lanes = p_cost;
    // The lane count fixes the result; the thread count only how many run at once, so a stored
    // cost never starts more threads than the machine has.
    ctx.threads = std::min(p_cost, std::max(1u, std::thread::hardware_concurrency()));
    ctx.version = ARGON2_VERSION_13;
    ctx.flags = ARGON2_DEFAULT_FLAGS;

    const int rc = argon2_ctx(&ctx, Argon2_id);
    if (rc != ARGON2_OK) {
        wipe(out);
        std::string reason = argon2_error_message(rc);
        if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
        throw failed(reason);
    }
    return out;
}

Key data_key_unwrap(Key& kek, std::span<const std::uint8_t> wrapped, const std::string& wrong_key_text) {
    Bytes plain;
    {
        KeyWiper wiper{kek};
        try {
            plain = open_blob(kek, wrapped);
        } catch (const Error&) {
            throw WrongKey(wrong_key_text);
        }
    }
    if (plain.size() != std::tuple_size_v<Key>) {
        wipe(plain);
        throw Error("bad DEK length");
    }
    Key dek;
    std::copy(plain.begin(), plain.end(), dek.begin());
    wipe(plain);
    return dek;
}

Bytes data_key_wrap(Key& kek, const Key& data_key) {
    KeyWiper wiper{kek};
    return seal_blob(kek, data_key);
}

}  // namespace ovik::core
