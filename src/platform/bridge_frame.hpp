#pragma once
// One frame of the bridge's sockets: immutable text shared by whoever sends it (a broadcast's
// connections, a write queue and the write in flight), on any thread. A frame written in place
// keeps its count and its bytes in one block; a string moved in is kept as it is, its bytes not
// copied. A null frame is no text (a WebSocket session's ping).
#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <string_view>
#include <utility>

namespace ovik::platform::bridge {

class Frame {
public:
    Frame() noexcept = default;
    Frame(std::nullptr_t) noexcept {}  // NOLINT(google-explicit-constructor): a null frame reads as nullptr
    explicit Frame(std::string text) : block_(Block::make(0)) {
        block_->owned = std::move(text);
        block_->data = block_->owned.data();
        block_->size = block_->owned.size();
    }
    // A frame of exactly `size` bytes, which `write` fills in place from the pointer it is given.
    template <class Write>
    static Frame written(std::size_t size, Write&& write) {
        Frame frame(Block::make(size));
        std::forward<Write>(write)(frame.block_->bytes());
        return frame;
    }

    Frame(const Frame& other) noexcept : block_(other.block_) {
        if (block_ != nullptr) block_->refs.fetch_add(1, std::memory_order_relaxed);
    }
    Frame(Frame&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
    Frame& operator=(Frame other) noexcept {
        std::swap(block_, other.block_);
        return *this;
    }
    ~Frame() {
        if (block_ != nullptr && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) Block::destroy(block_);
    }

    explicit operator bool() const noexcept { return block_ != nullptr; }
    const char* data() const noexcept { return block_ != nullptr ? block_->data : nullptr; }
    std::size_t size() const noexcept { return block_ != nullptr ? block_->size : 0; }
    std::string_view view() const noexcept { return {data(), size()}; }
    friend bool operator==(const Frame& frame, std::string_view text) noexcept { return frame.view() == text; }

private:
    struct Block {
        std::atomic<std::size_t> refs{1};
        const char* data = nullptr;
        std::size_t size = 0;
        std::string owned;  // a string moved in; empty in a frame written in place

        // A block with room for `size` bytes after it.
        static Block* make(std::size_t size) {
            auto* block = new (::operator new(sizeof(Block) + size)) Block;
            block->data = block->bytes();
            block->size = size;
            return block;
        }
        static void destroy(Block* block) noexcept {
            block->~Block();
            ::operator delete(block);
        }
        char* bytes() noexcept { return reinterpret_cast<char*>(this + 1); }
    };
    explicit Frame(Block* block) noexcept : block_(block) {}

    Block* block_ = nullptr;
};

}  // namespace ovik::platform::bridge
