// The table of shared dictionary keys. A document of 100,000 small dictionaries names the same handful
// of keys 400,000 times; one Tok for each key saves a Tok per pair. The table is bounded in the length
// of a key and in the number of keys, so a file of ever new names costs it a fixed amount at most:
// past the bound a dictionary keeps keys of its own, as before.
#include "pdflib/model/tok.h"

#include <mutex>
#include <string_view>
#include <unordered_map>

namespace {

constexpr std::size_t kLongestSharedKey = 48;
constexpr std::size_t kMostSharedKeys = 4096;

struct SharedKeys {
    std::mutex mutex;
    // Views of the Toks' own text, which lives as long as they do: for ever.
    std::unordered_map<std::string_view, Tok*> byText;
};

SharedKeys& sharedKeys()
{
    static SharedKeys* keys = new SharedKeys; // never destroyed: threads may parse while the process ends
    return *keys;
}

} // namespace

Tok* Tok::sharedKey(std::string_view nameWithSlash)
{
    if (nameWithSlash.empty() || nameWithSlash.size() > kLongestSharedKey)
        return nullptr;
    SharedKeys& keys = sharedKeys();
    std::lock_guard lock(keys.mutex);
    if (const auto it = keys.byText.find(nameWithSlash); it != keys.byText.end())
        return it->second;
    if (keys.byText.size() >= kMostSharedKeys)
        return nullptr;
    auto key = std::make_unique<Tok>(TokName);
    key->setText(nameWithSlash);
    key->shared = 1;
    Tok* t = key.release();
    keys.byText.emplace(t->textView(), t);
    return t;
}
