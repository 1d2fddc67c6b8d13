#pragma once
// Many short texts copied into one growing buffer and found again by their place: a scan keeps
// tens of thousands of rows' texts at the cost of a few allocations in all.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

namespace ovik::sync {

class TextBuffer {
public:
    // A text's place in the buffer; `present` false for a NULL column.
    struct Span {
        std::size_t begin = 0;
        std::uint32_t size = 0;
        bool present = false;
    };

    Span append(std::string_view text) {
        reserve_more(text.size());
        const Span span{size_, static_cast<std::uint32_t>(text.size()), true};
        if (!text.empty()) std::memcpy(data_.get() + size_, text.data(), text.size());
        size_ += text.size();
        return span;
    }
    // The same, ended by a NUL for a system call.
    Span append_terminated(std::string_view text) {
        const Span span = append(text);
        reserve_more(1);
        data_[size_++] = '\0';
        return span;
    }

    std::string_view view(const Span& s) const { return {data_.get() + s.begin, s.size}; }
    std::optional<std::string_view> opt_view(const Span& s) const {
        if (!s.present) return std::nullopt;
        return view(s);
    }
    // The text of a span made by append_terminated.
    const char* c_str(const Span& s) const { return data_.get() + s.begin; }

private:
    void reserve_more(std::size_t n) {
        if (size_ + n <= capacity_) return;
        std::size_t capacity = capacity_ ? capacity_ * 2 : 4096;
        while (capacity < size_ + n) capacity *= 2;
        auto grown = std::make_unique_for_overwrite<char[]>(capacity);
        if (size_) std::memcpy(grown.get(), data_.get(), size_);
        data_ = std::move(grown);
        capacity_ = capacity;
    }

    std::unique_ptr<char[]> data_;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace ovik::sync
