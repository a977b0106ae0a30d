#include "pdflib/model/pdfobject.h"
#include "pdflib/model/tokvector.h"
#include "pdflib/security/standardcrypt.h"

namespace {

// The value under `key` turned into an array in place, so that Toks the object's reference list
// points at stay where they are. A missing entry becomes an empty array.
//
// Only the full key names count: in a stream dictionary /F is the stream's external file and /DP
// means nothing (the short forms belong to inline images).
Tok* asArray(Tok& dict, std::string_view key)
{
    const int i = dict.findKey(key);
    if (i < 0) {
        dict.add(key, std::make_unique<Tok>(TokArray));
        return dict.get(key);
    }
    Tok* value = dict.item(i);
    if (value && value->kind == TokArray)
        return value;
    auto array = std::make_unique<Tok>(TokArray, int(dict.objectNumber));
    if (value && value->kind != TokNull)
        array->push(TokPtr(value));
    else
        delete value;
    Tok* result = array.get();
    dict.values()->set(i, array.release());
    return result;
}

} // namespace

void setStreamCryptFilter(StreamDict& stream, std::string_view filterName)
{
    stream.setLength(stream.bytes.size());
    Tok& dict = *stream.value;
    Tok* filters = asArray(dict, "/Filter");
    Tok* parms = asArray(dict, "/DecodeParms");
    // Parameters pair with filters by position: pad them to the filters already there before the
    // new first pair goes in front of both.
    while (parms->count() < filters->count())
        parms->push(std::make_unique<Tok>(TokNull));
    filters->pushFront(Tok::newName("/Crypt"));
    auto crypt = std::make_unique<Tok>(TokDict, int(dict.objectNumber));
    crypt->add("/Name", Tok::newName(filterName));
    parms->pushFront(std::move(crypt));
}
