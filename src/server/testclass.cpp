#include "server/testclass.h"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

namespace ravenhost {

namespace {

// The gates of block/unblock, shared by every object of the process: a call on one object can
// free a call that waits on another, which is what a deadlock probe needs. A gate opened before
// anyone waits stays open.
struct Gates {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::u16string, bool> open;
    std::map<std::u16string, int> waiting;
};

// Never destroyed: a call may still wait on a gate while the process exits after a stop, and
// destroying a condition variable that has waiters blocks the exit.
Gates& gates()
{
    static Gates* g = new Gates;
    return *g;
}

// A blocked call gives up after this long, so a failing test never leaves a worker stuck.
constexpr auto gateLimit = std::chrono::seconds(60);

enum Dispid : DISPID { Text = 1, Echo = 2, Left = 3, Fail = 5, Block = 6, Unblock = 7, Flag = 9, TextOf = 10, Waiting = 11 };

class TestObject : public DispatchObject {
public:
    const InterfaceDesc& interfaceDesc() const noexcept override { return testInterface(); }

    HRESULT invoke(const MemberDesc& member, const std::vector<Variant>& args, Variant& result,
                   ErrorInfo& error) override
    {
        const bool put = member.kind == MemberKind::PropertyPut;
        switch (member.id) {
        case Text:
            if (put)
                text_ = args[0].asBstr();
            else
                result = Variant(text_);
            return S_OK;
        case Flag:
            if (put)
                flag_ = args[0].asBool();
            else
                result = Variant(VarBool{flag_});
            return S_OK;
        case Echo: result = args[0]; return S_OK;
        case Left: {
            // Counts UTF-16 units, so it can cut a surrogate pair in half.
            const BSTR& s = args[0].asBstr();
            const int32_t n = args[1].asLong();
            result = Variant(s.substr(0, n < 0 ? 0 : size_t(n)));
            return S_OK;
        }
        case Fail:
            error.description = args[1].asBstr();
            return static_cast<HRESULT>(args[0].asLong());
        case Block: {
            Gates& g = gates();
            std::unique_lock lock(g.mutex);
            ++g.waiting[args[0].asBstr()];
            const bool opened = g.changed.wait_for(lock, gateLimit, [&] { return g.open[args[0].asBstr()]; });
            --g.waiting[args[0].asBstr()];
            result = Variant(int32_t(opened ? 1 : 0));
            return S_OK;
        }
        case Unblock: {
            Gates& g = gates();
            std::lock_guard lock(g.mutex);
            g.open[args[0].asBstr()] = true;
            g.changed.notify_all();
            return S_OK;
        }
        case Waiting: {
            Gates& g = gates();
            std::lock_guard lock(g.mutex);
            result = Variant(int32_t(g.waiting[args[0].asBstr()]));
            return S_OK;
        }
        case TextOf: {
            ObjectRef other = args[0].asObject();
            if (!other)
                return E_POINTER;
            return dispatchCall(*other, Text, MemberKind::PropertyGet, {}, result, error);
        }
        default: return DISP_E_MEMBERNOTFOUND;
        }
    }

private:
    BSTR text_;
    VARIANT_BOOL flag_ = VARIANT_FALSE;
};

} // namespace

const InterfaceDesc& testInterface()
{
    // Dispatch ids keep gaps (4, 8), as interfaces that lost members do.
    static const InterfaceDesc desc{
        "ITest",
        "{0E5C7A14-3B9D-4F62-A8E1-7C4D2B9F6A05}",
        {
            {"text", Text, MemberKind::PropertyGet, {}, VarType::Bstr},
            {"text", Text, MemberKind::PropertyPut, {{"value", VarType::Bstr}}},
            {"echo", Echo, MemberKind::Method, {{"text", VarType::Bstr}}, VarType::Bstr},
            {"left", Left, MemberKind::Method, {{"text", VarType::Bstr}, {"count", VarType::Long}}, VarType::Bstr},
            {"fail", Fail, MemberKind::Method, {{"code", VarType::Long}, {"message", VarType::Bstr}}},
            {"block", Block, MemberKind::Method, {{"gate", VarType::Bstr}}, VarType::Long},
            {"unblock", Unblock, MemberKind::Method, {{"gate", VarType::Bstr}}},
            {"flag", Flag, MemberKind::PropertyGet, {}, VarType::Bool},
            {"flag", Flag, MemberKind::PropertyPut, {{"value", VarType::Bool}}},
            {"textOf", TextOf, MemberKind::Method, {{"other", VarType::Dispatch}}, VarType::Bstr},
            {"waiting", Waiting, MemberKind::Method, {{"gate", VarType::Bstr}}, VarType::Long},
        },
    };
    return desc;
}

ClassInfo testClassInfo()
{
    return {testClsid, u"Ravenhost.Test.1", u"Ravenhost.Test", u"Test Class",
            [] { return std::make_shared<TestObject>(); }};
}

} // namespace ravenhost
