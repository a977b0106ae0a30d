// The dispatch layer in process: coercion of arguments and results, the errors a call can give,
// exceptions kept from crossing the boundary, and the texts of the codes.
#include "platform/com/busvalues.h"
#include "platform/com/dispatch.h"
#include "server/testclass.h"

#include "base/ex.h"

#include <gtest/gtest.h>

#include <new>

namespace {

// Creates the object from the test class's own info directly, without any lookup by name in a
// class table.
ObjectRef newTestObject()
{
    return ravenhost::testClassInfo().create();
}

// Half-way doubles go to the even neighbour, so 2.5 becomes 2 and 3.5 becomes 4; 3e9 is above the
// largest long, 2147483647, and gives DISP_E_OVERFLOW instead of a wrapped value.
TEST(Variant, ChangeTypeFollowsAutomationRules)
{
    // A row's expected value is compared only when its code is S_OK, so the failing rows leave it
    // empty.
    struct Row {
        const char* name;
        Variant from;
        VarType to;
        HRESULT hr;
        Variant expected;
    } rows[] = {
        {"double rounds half to even", Variant(2.5), VarType::Long, S_OK, Variant(int32_t(2))},
        {"double rounds half to even up", Variant(3.5), VarType::Long, S_OK, Variant(int32_t(4))},
        {"double beyond long", Variant(3e9), VarType::Long, DISP_E_OVERFLOW, {}},
        {"text to long", Variant(u" -17 "), VarType::Long, S_OK, Variant(int32_t(-17))},
        {"text not a number", Variant(u"12abc"), VarType::Long, DISP_E_TYPEMISMATCH, {}},
        {"empty text is no number", Variant(u""), VarType::Long, DISP_E_TYPEMISMATCH, {}},
        {"long to text", Variant(int32_t(-5)), VarType::Bstr, S_OK, Variant(u"-5")},
        {"1 is true", Variant(int32_t(1)), VarType::Bool, S_OK, Variant(VarBool{VARIANT_TRUE})},
        {"true is -1", Variant(VarBool{VARIANT_TRUE}), VarType::Long, S_OK, Variant(int32_t(-1))},
        {"empty to long", Variant(), VarType::Long, S_OK, Variant(int32_t(0))},
        {"empty to text", Variant(), VarType::Bstr, S_OK, Variant(u"")},
        {"empty is a null object", Variant(), VarType::Dispatch, S_OK, Variant(ObjectRef())},
        {"text is no object", Variant(u"x"), VarType::Dispatch, DISP_E_TYPEMISMATCH, {}},
        {"variant takes anything", Variant(u"x"), VarType::Variant, S_OK, Variant(u"x")},
    };
    // Text is trimmed of blanks before parsing, but trailing letters or an empty string fail;
    // VARIANT_TRUE read as a long is -1; an empty variant becomes 0, empty text or a null object
    // depending on the target.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Variant out;
        EXPECT_EQ(row.from.changeType(row.to, out), row.hr);
        if (row.hr == S_OK) {
            EXPECT_EQ(out, row.expected);
        }
    }
}

TEST(DispatchCall, ChecksAndCoercesArgumentsFromTheTable)
{
    ObjectRef object = newTestObject();
    const InterfaceDesc& desc = object->interfaceDesc();
    const DISPID echo = desc.find("ECHO", MemberKind::Method)->id; // names compare without case
    const DISPID left = desc.find("left", MemberKind::Method)->id;
    const DISPID textOf = desc.find("textOf", MemberKind::Method)->id;
    Variant result;
    ErrorInfo error;

    EXPECT_EQ(dispatchCall(*object, echo, MemberKind::Method, {Variant(int32_t(42))}, result, error), S_OK);
    EXPECT_EQ(result, Variant(u"42")) << "a long given for a BSTR parameter arrives as text";
    // left takes text and a count: the text "2" is coerced to the number 2, so the first two
    // characters, "ab", come back.
    EXPECT_EQ(dispatchCall(*object, left, MemberKind::Method, {Variant(u"abc"), Variant(u"2")}, result, error), S_OK);
    EXPECT_EQ(result, Variant(u"ab"));

    // The argument count is checked against echo's parameter table, so no arguments gives
    // DISP_E_BADPARAMCOUNT.
    EXPECT_EQ(dispatchCall(*object, echo, MemberKind::Method, {}, result, error), DISP_E_BADPARAMCOUNT);
    // "x" cannot become left's count, which gives the same code as a failed changeType to Long.
    EXPECT_EQ(dispatchCall(*object, left, MemberKind::Method, {Variant(u"a"), Variant(u"x")}, result, error),
              DISP_E_TYPEMISMATCH);
    EXPECT_EQ(dispatchCall(*object, 4, MemberKind::Method, {}, result, error), DISP_E_MEMBERNOTFOUND)
        << "a gap in the dispatch ids";
    // Members are matched by id and kind together, so echo's id asked for as a property get finds
    // nothing.
    EXPECT_EQ(dispatchCall(*object, echo, MemberKind::PropertyGet, {}, result, error), DISP_E_MEMBERNOTFOUND)
        << "a method is no property";
    // textOf takes an object, and text cannot be coerced to one, as in the Variant table.
    EXPECT_EQ(dispatchCall(*object, textOf, MemberKind::Method, {Variant(u"x")}, result, error), DISP_E_TYPEMISMATCH);

    // An object parameter reaches the other object; its property get returns the put value.
    ObjectRef other = newTestObject();
    // The put entry of text is found on object's description but used on other, which works
    // because both come from the same class.
    const DISPID text = desc.find("text", MemberKind::PropertyPut)->id;
    ASSERT_EQ(dispatchCall(*other, text, MemberKind::PropertyPut, {Variant(u"other's")}, result, error), S_OK);
    EXPECT_EQ(dispatchCall(*object, textOf, MemberKind::Method, {Variant(other)}, result, error), S_OK);
    EXPECT_EQ(result, Variant(u"other's"));
    // An empty variant coerces to a null object, so the call gets past coercion, and the null
    // object then yields E_POINTER rather than a type mismatch.
    EXPECT_EQ(dispatchCall(*object, textOf, MemberKind::Method, {Variant()}, result, error), E_POINTER);
}

TEST(DispatchCall, FailureCarriesItsCodeAndText)
{
    ObjectRef object = newTestObject();
    const DISPID fail = object->interfaceDesc().find("fail", MemberKind::Method)->id;
    Variant result;
    ErrorInfo error;
    // fail takes the code to return and the text to report; dispatchCall returns that code
    // unchanged and leaves the text in error.description.
    EXPECT_EQ(dispatchCall(*object, fail, MemberKind::Method, {Variant(E_INVALIDARG), Variant(u"bad page")}, result,
                           error),
              E_INVALIDARG);
    EXPECT_EQ(error.description, u"bad page");
}

// A class whose members throw what the engine and the library can throw.
class Thrower : public DispatchObject {
public:
    const InterfaceDesc& interfaceDesc() const noexcept override
    {
        // The table is a function-local static, built once and shared by every Thrower; only
        // wrongResult names a result type, Long.
        static const InterfaceDesc desc{"IThrower", "{00000000-0000-0000-0000-000000000001}",
                                        {{"ex", 1, MemberKind::Method, {}},
                                         {"std", 2, MemberKind::Method, {}},
                                         {"memory", 3, MemberKind::Method, {}},
                                         {"other", 4, MemberKind::Method, {}},
                                         {"wrongResult", 5, MemberKind::Method, {}, VarType::Long}}};
        return desc;
    }
    // invoke switches on the member id, not the name: ids 1 to 4 throw, and 5 returns text that
    // cannot become the declared Long.
    HRESULT invoke(const MemberDesc& member, const std::vector<Variant>&, Variant& result, ErrorInfo&) override
    {
        switch (member.id) {
        case 1: throw Ex("cpdf", 850, "not currently supported");
        case 2: throw std::runtime_error("runtime trouble");
        case 3: throw std::bad_alloc();
        // An int is neither Ex nor a standard exception, so it reaches the catch-all case.
        case 4: throw 7;
        default: result = Variant(u"not a number"); return S_OK;
        }
    }
};

TEST(DispatchCall, NoExceptionLeavesACall)
{
    Thrower object;
    // Ex and std::exception become E_FAIL with their message, bad_alloc becomes E_OUTOFMEMORY with
    // no text, any other throw becomes E_FAIL with no text, and the uncoercible result becomes
    // DISP_E_TYPEMISMATCH.
    struct Row {
        DISPID id;
        HRESULT hr;
        std::u16string text;
    } rows[] = {
        {1, E_FAIL, u"not currently supported"},
        {2, E_FAIL, u"runtime trouble"},
        {3, E_OUTOFMEMORY, u""},
        {4, E_FAIL, u""},
        {5, DISP_E_TYPEMISMATCH, u""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.id);
        Variant result;
        // A fresh ErrorInfo for each row, so an empty expected description shows that nothing was
        // written, not text left over from the row before.
        ErrorInfo error;
        EXPECT_EQ(dispatchCall(object, row.id, MemberKind::Method, {}, result, error), row.hr);
        EXPECT_EQ(error.description, row.text);
    }
}

TEST(BusString, BadUnitsBecomeReplacementCharacters)
{
    // D-Bus strings are valid UTF-8 without NULs: what they cannot hold becomes U+FFFD instead of
    // a failed call or a string cut short.
    EXPECT_EQ(busString(std::u16string(u"a\0b", 3)), "a\xEF\xBF\xBD" "b");
    // A high surrogate at the end with nothing after it becomes one replacement sequence, and the
    // x before it is kept.
    EXPECT_EQ(busString(u"x\xD83D"), "x\xEF\xBF\xBD");
    // A low surrogate with no high one before it is replaced the same way, at the start.
    EXPECT_EQ(busString(u"\xDE00y"), "\xEF\xBF\xBDy");
    // A high surrogate followed by a low one is a valid pair and encodes as one four-byte
    // sequence, not as two replacements.
    EXPECT_EQ(busString(u"\xD83D\xDE00"), "\xF0\x9F\x98\x80");
}

TEST(Hresult, TextsAndHex)
{
    EXPECT_EQ(hresultText(E_FAIL), "Unspecified error");
    EXPECT_EQ(hresultText(E_INVALIDARG), "The parameter is incorrect.");
    EXPECT_EQ(hresultText(DISP_E_TYPEMISMATCH), "Type mismatch.");
    EXPECT_EQ(hresultText(HRESULT_FROM_WIN32(2)), "The system cannot find the file specified.");
    // A code with no known text gets a fixed fallback text rather than an empty string.
    EXPECT_EQ(hresultText(hresultOf(0x8badf00du)), "Error string not found");
    // hresultHex writes eight hex digits with leading zeros, so S_FALSE, which is 1, reads
    // 0x00000001.
    EXPECT_EQ(hresultHex(E_FAIL), "0x80004005");
    EXPECT_EQ(hresultHex(S_FALSE), "0x00000001");
}

} // namespace
