/*
 * Keeps one sealed chat file on disk and grows it by one message at a time. The constructor makes
 * the key, seals the text, writes the file and remembers the text's SHA-256. Each append then runs
 * the chain read, decrypt, compare hash, edit, encrypt, replace, and leaves the new hash for the
 * next one. Key and hash live only in the object, so a file can be appended to only through the
 * object that wrote it.
 */
#include "plain_floor.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace ovik::bench {
namespace {

// The program's sealed format: "OVIK" '1' 0x01, a 12-byte nonce, AES-256-GCM, a 16-byte tag.
constexpr unsigned char kMagic[6] = {'O', 'V', 'I', 'K', '1', 0x01};
// kHead is 6 + 12 = 18, so with the 16-byte tag a sealed file is 34 bytes longer than its text.
constexpr std::size_t kNonce = 12, kTag = 16, kHead = sizeof kMagic + kNonce;

// A plain function, so the call passed as `ok` runs in every build, unlike one inside assert.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// Frees the cipher context also when a check throws halfway through.
struct Ctx {
    EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
    ~Ctx() { EVP_CIPHER_CTX_free(p); }
};

// Seals `n` bytes of `plain` into `out` (n + 34 bytes).
void seal(const unsigned char* key, const unsigned char* plain, std::size_t n, unsigned char* out) {
    std::memcpy(out, kMagic, sizeof kMagic);
    // The key is reused for every append, and GCM breaks when a nonce repeats under one key, so
    // each seal draws a new one. It is written straight into the header, where the decrypting side
    // finds it.
    check(RAND_bytes(out + sizeof kMagic, kNonce) == 1, "RAND_bytes");
    Ctx ctx;
    int len = 0;
    check(EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key, out + sizeof kMagic) == 1, "encrypt init");
    check(EVP_EncryptUpdate(ctx.p, out + kHead, &len, plain, static_cast<int>(n)) == 1, "encrypt");
    // GCM is a stream mode, so this call adds no bytes. It must still come before the tag is
    // fetched.
    check(EVP_EncryptFinal_ex(ctx.p, out + kHead + len, &len) == 1, "encrypt final");
    check(EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, kTag, out + kHead + n) == 1, "tag");
}

void write_all(int fd, const unsigned char* data, std::size_t n) {
    // write may take fewer bytes than asked, so the loop moves on by what was taken. A return of 0
    // counts as failure, which keeps the loop from spinning.
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        check(w > 0, "write");
        data += w;
        n -= static_cast<std::size_t>(w);
    }
}

void replace(const std::string& path, const unsigned char* data, std::size_t n) {
    // The temporary file sits in the same folder, hence on the same file system, which rename
    // needs to swap the file in one step.
    const std::string tmp = path + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    check(fd >= 0, "open for writing");
    write_all(fd, data, n);
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    check(::fsync(fd) == 0 && ::close(fd) == 0, "fsync");
    check(::rename(tmp.c_str(), path.c_str()) == 0, "rename");
    // Syncing the folder makes the rename itself durable. `path` needs a folder part, since an
    // empty parent path can't be opened.
    const int dir = ::open(std::filesystem::path(path).parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    check(dir >= 0, "open folder");
    ::fsync(dir);
    ::close(dir);
}

}  // namespace

PlainChat::PlainChat(std::string path, std::string_view text) : path_(std::move(path)) {
    check(RAND_bytes(key_.data(), static_cast<int>(key_.size())) == 1, "RAND_bytes");
    const auto* plain = reinterpret_cast<const unsigned char*>(text.data());
    std::unique_ptr<unsigned char[]> sealed(new unsigned char[text.size() + kHead + kTag]);
    seal(key_.data(), plain, text.size(), sealed.get());
    replace(path_, sealed.get(), text.size() + kHead + kTag);
    SHA256(plain, text.size(), hash_.data());
}

void PlainChat::append(std::string_view message) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    check(fd >= 0, "open");
    struct stat st {};
    check(::fstat(fd, &st) == 0, "fstat");
    const auto size = static_cast<std::size_t>(st.st_size);
    std::unique_ptr<unsigned char[]> sealed(new unsigned char[size]);
    for (std::size_t done = 0; done < size;) {
        const ssize_t r = ::read(fd, sealed.get() + done, size - done);
        // A read of 0 means the file became shorter than fstat reported, and ends in an error
        // instead of an endless loop.
        check(r > 0, "read");
        done += static_cast<std::size_t>(r);
    }
    ::close(fd);
    // The length test comes first: it keeps memcmp inside the buffer and the subtraction for `n`
    // from wrapping below zero.
    check(size >= kHead + kTag && std::memcmp(sealed.get(), kMagic, sizeof kMagic) == 0, "not sealed");

    // Opened into a buffer with room for the new message.
    const std::size_t n = size - kHead - kTag;
    // The closing two bytes are overwritten and written again, so the net growth is the comma plus
    // the message: 10 bytes of text and a 5-byte message give 16.
    const std::size_t grown = n + 1 + message.size();
    std::unique_ptr<unsigned char[]> plain(new unsigned char[grown]);
    {
        Ctx ctx;
        int len = 0;
        check(EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, key_.data(), sealed.get() + sizeof kMagic) == 1,
              "decrypt init");
        check(EVP_DecryptUpdate(ctx.p, plain.get(), &len, sealed.get() + kHead, static_cast<int>(n)) == 1, "decrypt");
        // The expected tag has to be set before the final call, which is where a changed file or a
        // wrong key is detected.
        check(EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, kTag, sealed.get() + kHead + n) == 1, "tag");
        check(EVP_DecryptFinal_ex(ctx.p, plain.get() + len, &len) == 1, "decrypt final");
    }
    // Dropped before the output buffer is allocated, so that two chat-sized buffers are alive at a
    // time and not three.
    sealed.reset();
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(plain.get(), n, digest);
    check(std::memcmp(digest, hash_.data(), sizeof digest) == 0, "stale");

    // "...]}" becomes "...,{message}]}".
    unsigned char* at = plain.get() + n - 2;
    *at++ = ',';
    std::memcpy(at, message.data(), message.size());
    at += message.size();
    *at++ = ']';
    *at++ = '}';

    std::unique_ptr<unsigned char[]> out(new unsigned char[grown + kHead + kTag]);
    seal(key_.data(), plain.get(), grown, out.get());
    SHA256(plain.get(), grown, hash_.data());
    replace(path_, out.get(), grown + kHead + kTag);
}

}  // namespace ovik::bench
