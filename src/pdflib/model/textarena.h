// TextArena: text copied for values that must outlive the buffer they were parsed from (an object
// stream's decoded data, bytes a caller lends for the load only). The copies are packed into large
// blocks that go with the arena, as a file's bytes go with its document: one heap block per value
// would add a header and its rounding to every one of hundreds of thousands of small objects.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

class TextArena {
public:
    TextArena() = default;
    TextArena(const TextArena&) = delete;
    TextArena& operator=(const TextArena&) = delete;

    // A copy of `text` followed by a NUL, valid while the arena lives.
    char* copy(std::string_view text);
    // Bytes held in blocks, used or not.
    std::size_t reserved() const noexcept { return reserved_; }

private:
    static constexpr std::size_t kBlock = 64 * 1024;

    std::vector<std::unique_ptr<char[]>> blocks_;
    char* next_ = nullptr;
    std::size_t left_ = 0;
    std::size_t reserved_ = 0;
};
