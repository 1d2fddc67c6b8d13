#pragma once
// A byte vector whose growth leaves the new bytes uninitialised: for outputs that are written
// over at once, such as a cipher's, where std::vector<std::uint8_t> would zero every byte first.
#include <cstdint>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace ovik::core {

template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    DefaultInitAllocator() noexcept = default;
    template <class U>
    DefaultInitAllocator(const DefaultInitAllocator<U>&) noexcept {}

    // A value-initialising resize default-initialises instead; anything given a value is as usual.
    template <class U>
    void construct(U* p) noexcept(noexcept(::new(static_cast<void*>(p)) U)) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        std::allocator_traits<std::allocator<T>>::construct(static_cast<std::allocator<T>&>(*this), p,
                                                           std::forward<Args>(args)...);
    }
};

using ByteBuffer = std::vector<std::uint8_t, DefaultInitAllocator<std::uint8_t>>;

}  // namespace ovik::core
