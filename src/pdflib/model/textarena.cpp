#include "pdflib/model/textarena.h"

#include <cstring>

char* TextArena::copy(std::string_view text)
{
    const std::size_t need = text.size() + 1;
    char* at = nullptr;
    if (need > kBlock / 4) {
        // A long text gets a block of its own, leaving the current block to the short ones.
        blocks_.push_back(std::unique_ptr<char[]>(new char[need]));
        reserved_ += need;
        at = blocks_.back().get();
    } else {
        if (need > left_) {
            blocks_.push_back(std::unique_ptr<char[]>(new char[kBlock]));
            reserved_ += kBlock;
            next_ = blocks_.back().get();
            left_ = kBlock;
        }
        at = next_;
        next_ += need;
        left_ -= need;
    }
    if (!text.empty())
        std::memcpy(at, text.data(), text.size());
    at[text.size()] = '\0';
    return at;
}
