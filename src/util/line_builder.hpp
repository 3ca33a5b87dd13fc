#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace orvantel_helper::util {

// Assembles one line of text in a fixed buffer on the stack: an append is a bounds check and a
// memcpy, which matters for the lines written on every request (the access log, response heads).
// A line longer than the buffer continues in a std::string.
class LineBuilder {
public:
    LineBuilder() = default;
    LineBuilder(LineBuilder const&) = delete;
    LineBuilder& operator=(LineBuilder const&) = delete;

    [[gnu::always_inline]] void append(std::string_view text) {
        if (overflow_.empty() && text.size() <= static_cast<std::size_t>(fixed_.data() + fixed_.size() - end_)) {
            copy(end_, text.data(), text.size());
            end_ += text.size();
            return;
        }
        spill(text);
    }

    void push_back(char c) { append(std::string_view(&c, 1)); }

    std::string_view view() const {
        if (!overflow_.empty()) return overflow_;
        return {fixed_.data(), static_cast<std::size_t>(end_ - fixed_.data())};
    }

private:
    // Most pieces are a few bytes long: copied inline with two overlapping loads and stores
    // rather than through a call to memcpy.
    [[gnu::always_inline]] static void copy(char* to, char const* from, std::size_t n) {
        if (n >= 8 && n <= 16) {
            std::uint64_t a, b;
            std::memcpy(&a, from, 8);
            std::memcpy(&b, from + n - 8, 8);
            std::memcpy(to, &a, 8);
            std::memcpy(to + n - 8, &b, 8);
        } else if (n >= 4 && n < 8) {
            std::uint32_t a, b;
            std::memcpy(&a, from, 4);
            std::memcpy(&b, from + n - 4, 4);
            std::memcpy(to, &a, 4);
            std::memcpy(to + n - 4, &b, 4);
        } else if (n < 4) {
            for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
        } else {
            std::memcpy(to, from, n);
        }
    }

    [[gnu::noinline]] void spill(std::string_view text) {
        if (overflow_.empty()) overflow_.assign(fixed_.data(), end_);
        overflow_.append(text);
    }

    std::array<char, 1024> fixed_;
    char* end_ = fixed_.data();
    std::string overflow_;
};

} // namespace orvantel_helper::util
