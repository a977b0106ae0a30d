/*
 * Finds the installed font file for a family, weight and slant through fontconfig, and reads a
 * font file into memory. The query becomes a fontconfig pattern that is filled in with the
 * configuration's substitutions and defaults and then matched. A match is accepted only when its
 * format is TrueType, and its file path and face index are copied out before the match pattern is
 * freed.
 */
#include "platform/font/fontlookup.h"

#include <fontconfig/fontconfig.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>

namespace {

// fontconfig's default configuration is shared by the process; it is loaded once.
FcConfig* config()
{
    static std::once_flag once;
    static FcConfig* cfg = nullptr;
    // call_once makes the first caller initialise fontconfig while any concurrent caller waits; a
    // null configuration makes every query return nullopt.
    std::call_once(once, [] {
        FcInit();
        cfg = FcConfigGetCurrent();
    });
    return cfg;
}

struct PatternFree {
    void operator()(FcPattern* p) const noexcept { FcPatternDestroy(p); }
};
using Pattern = std::unique_ptr<FcPattern, PatternFree>;

} // namespace

std::optional<FontMatch> findTrueTypeFont(const FontQuery& query)
{
    static std::mutex lock; // fontconfig's matching is not documented as thread-safe
    std::lock_guard<std::mutex> guard(lock);
    FcConfig* cfg = config();
    if (!cfg || query.family.empty())
        return std::nullopt;
    Pattern pattern(FcPatternCreate());
    if (!pattern)
        return std::nullopt;
    FcPatternAddString(pattern.get(), FC_FAMILY, reinterpret_cast<const FcChar8*>(query.family.c_str()));
    FcPatternAddInteger(pattern.get(), FC_WEIGHT, query.bold ? FC_WEIGHT_BOLD : FC_WEIGHT_REGULAR);
    FcPatternAddInteger(pattern.get(), FC_SLANT, query.italic ? FC_SLANT_ITALIC : FC_SLANT_ROMAN);
    FcPatternAddBool(pattern.get(), FC_SCALABLE, FcTrue);
    // The substitutions run before FcFontMatch so the pattern carries the configured aliases and
    // default values that the matcher compares.
    FcConfigSubstitute(cfg, pattern.get(), FcMatchPattern);
    FcDefaultSubstitute(pattern.get());
    FcResult result = FcResultNoMatch;
    Pattern match(FcFontMatch(cfg, pattern.get(), &result));
    if (!match || result != FcResultMatch)
        return std::nullopt;
    FcChar8* format = nullptr;
    FcChar8* file = nullptr;
    if (FcPatternGetString(match.get(), FC_FONTFORMAT, 0, &format) != FcResultMatch ||
        std::strcmp(reinterpret_cast<const char*>(format), "TrueType") != 0)
        return std::nullopt;
    if (FcPatternGetString(match.get(), FC_FILE, 0, &file) != FcResultMatch)
        return std::nullopt;
    FontMatch found;
    // The strings point into the match pattern, which is freed on return, so the path is copied
    // here.
    found.path = reinterpret_cast<const char*>(file);
    int index = 0;
    if (FcPatternGetInteger(match.get(), FC_INDEX, 0, &index) == FcResultMatch)
        found.index = index;
    return found;
}

bool readFontFile(const std::string& path, std::vector<uint8_t>& out)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reaching the end of the file is not a failure; only a read error reported by bad() is.
    return !in.bad();
}
