// HRESULT: the result of every dispatch call and of the class table's creation. The texts of the
// codes below are in the error-text table of base/winerror.cpp.
#pragma once

#include <cstdint>
#include <string>

using HRESULT = int32_t;

constexpr HRESULT hresultOf(uint32_t code) noexcept { return static_cast<HRESULT>(code); }

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = hresultOf(0x80004001u);
constexpr HRESULT E_NOINTERFACE = hresultOf(0x80004002u);
constexpr HRESULT E_POINTER = hresultOf(0x80004003u);
constexpr HRESULT E_ABORT = hresultOf(0x80004004u);
constexpr HRESULT E_FAIL = hresultOf(0x80004005u);
constexpr HRESULT E_UNEXPECTED = hresultOf(0x8000FFFFu);
constexpr HRESULT E_ACCESSDENIED = hresultOf(0x80070005u);
constexpr HRESULT E_OUTOFMEMORY = hresultOf(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = hresultOf(0x80070057u);
constexpr HRESULT DISP_E_UNKNOWNINTERFACE = hresultOf(0x80020001u);
constexpr HRESULT DISP_E_MEMBERNOTFOUND = hresultOf(0x80020003u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = hresultOf(0x80020004u);
constexpr HRESULT DISP_E_TYPEMISMATCH = hresultOf(0x80020005u);
constexpr HRESULT DISP_E_UNKNOWNNAME = hresultOf(0x80020006u);
constexpr HRESULT DISP_E_NONAMEDARGS = hresultOf(0x80020007u);
constexpr HRESULT DISP_E_BADVARTYPE = hresultOf(0x80020008u);
constexpr HRESULT DISP_E_EXCEPTION = hresultOf(0x80020009u);
constexpr HRESULT DISP_E_OVERFLOW = hresultOf(0x8002000Au);
constexpr HRESULT DISP_E_BADPARAMCOUNT = hresultOf(0x8002000Eu);
constexpr HRESULT DISP_E_PARAMNOTOPTIONAL = hresultOf(0x8002000Fu);
constexpr HRESULT REGDB_E_CLASSNOTREG = hresultOf(0x80040154u);
constexpr HRESULT CO_E_CLASSSTRING = hresultOf(0x800401F3u);
constexpr HRESULT CO_E_SERVER_EXEC_FAILURE = hresultOf(0x80080005u);
constexpr HRESULT RPC_E_DISCONNECTED = hresultOf(0x80010108u);

constexpr bool SUCCEEDED(HRESULT hr) noexcept { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) noexcept { return hr < 0; }
// A Win32 error code as an HRESULT (FACILITY_WIN32), 0 stays S_OK.
constexpr HRESULT HRESULT_FROM_WIN32(uint32_t code) noexcept
{
    return code == 0 || (code & 0x80000000u) ? static_cast<HRESULT>(code)
                                               : static_cast<HRESULT>((code & 0xFFFFu) | 0x80070000u);
}

// The system text of a code ("Unspecified error" for E_FAIL...); for FACILITY_WIN32 codes the
// Win32 text; "Error string not found" when the table has none.
std::string hresultText(HRESULT hr);
// "0x80004005" (lower-case hexadecimal digits, eight of them).
std::string hresultHex(HRESULT hr);
