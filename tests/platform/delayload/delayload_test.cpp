#include "pdflib/doc/pdf.h"
#include "pdfbuild.h"
#include "platform/delayload/delayload.h"
#include "support/peer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <dlfcn.h>

#include <barrier>
#include <cstddef>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The libraries of the engine that are loaded on first use (their records, made by delayload.cmake).
extern "C" {
extern DelayLibrary rq_delay_crypto_library;
extern DelayLibrary rq_delay_ssl_library;
extern DelayLibrary rq_delay_sqlite_library;
extern DelayLibrary rq_delay_freetype_library;
extern DelayLibrary rq_delay_fontconfig_library;
extern DelayLibrary rq_delay_jpeg_library;
extern DelayLibrary rq_delay_gif_library;
}

namespace {

// Whether the process has the library mapped, whoever loaded it.
bool mapped(const DelayLibrary& library)
{
    void* handle = dlopen(library.soname, RTLD_LAZY | RTLD_NOLOAD);
    if (handle)
        dlclose(handle);
    return handle != nullptr;
}

// A function with eight arguments, two on the stack, called back by SQLite.
void joinArguments(sqlite3_context* context, int count, sqlite3_value** values)
{
    std::string joined;
    for (int i = 0; i < count; ++i)
        joined += std::string(i ? "," : "") + reinterpret_cast<const char*>(sqlite3_value_text(values[i]));
    sqlite3_result_text(context, joined.c_str(), -1, SQLITE_TRANSIENT);
}

} // namespace

// Each function's first call goes through the binder, which must hand on every kind of argument:
// registers, the stack, variadic doubles in vector registers with their count in %rax.
TEST(DelayLoad, FirstCallsKeepEveryArgument)
{
    EXPECT_FALSE(delayLibraryLoaded(rq_delay_sqlite_library));
    EXPECT_FALSE(mapped(rq_delay_sqlite_library));

    char* text = sqlite3_mprintf("%d|%s|%.3f|%lld|%.2f|%c", 7, "seven", 2.5, 1LL << 40, -0.75, 'x');
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "7|seven|2.500|1099511627776|-0.75|x");
    sqlite3_free(text);
    EXPECT_TRUE(delayLibraryLoaded(rq_delay_sqlite_library));
    EXPECT_TRUE(mapped(rq_delay_sqlite_library));

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    // Nine arguments: the last three are passed on the stack, past the binder's own frame.
    ASSERT_EQ(sqlite3_create_function_v2(db, "joined", -1, SQLITE_UTF8, nullptr, joinArguments, nullptr, nullptr,
                                         nullptr),
              SQLITE_OK);
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT joined(1, 'two', 3.5, x'41')", -1, &statement, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_step(statement), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)), "1,two,3.5,A");
    sqlite3_finalize(statement);
    sqlite3_close(db);
}

// Threads that make the first call of the same functions at once all reach them with their own
// arguments.
TEST(DelayLoad, ConcurrentFirstCalls)
{
    constexpr int threads = 16;
    std::barrier start(threads);
    std::vector<std::string> results(threads);
    std::vector<int> lengths(threads);
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([&, t] {
            start.arrive_and_wait();
            char buffer[64];
            sqlite3_snprintf(sizeof buffer, buffer, "%d:%.2f:%s", t, t * 0.5, "w");
            results[t] = buffer;
            lengths[t] = sqlite3_strglob("*:w", buffer);
        });
    for (auto& worker : workers)
        worker.join();
    for (int t = 0; t < threads; ++t) {
        std::ostringstream expected;
        expected << t << ':' << t / 2 << '.' << (t % 2 ? "50" : "00") << ":w";
        EXPECT_EQ(results[t], expected.str());
        EXPECT_EQ(lengths[t], 0) << results[t];
    }
}

// A library or function that cannot be found ends the process with a message naming it, as the
// loader does for a linked library at start-up.
TEST(DelayLoadDeathTest, MissingLibraryOrFunctionEndsTheProcessWithItsName)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A trampoline's record: the distance to its slot, then the function's name.
    struct alignas(8) Record {
        void* slot = nullptr;
        char record[40];
    };
    const auto bind = [](DelayLibrary& library, const char* name) {
        static Record r;
        const std::int32_t distance = -static_cast<std::int32_t>(offsetof(Record, record));
        std::memcpy(r.record, &distance, sizeof distance);
        std::strcpy(r.record + sizeof distance, name);
        return rq_delayload_bind(&library, r.record);
    };
    DelayLibrary missing{"libravenquill-absent.so.7", {nullptr}};
    EXPECT_DEATH(bind(missing, "absent_function"), "cannot load libravenquill-absent.so.7");
    DelayLibrary zlib{"libz.so.1", {nullptr}};
    EXPECT_DEATH(bind(zlib, "deflateNoSuchFunction"), "cannot bind deflateNoSuchFunction");
    EXPECT_NE(bind(zlib, "zlibVersion"), nullptr);
}

// Opening and saving a document, pictures and fonts included, needs none of these libraries: a
// process that only does that never maps them.
TEST(DelayLoad, OpenAndSaveLoadNoneOfThem)
{
    std::ifstream jpeg(RQ_TEST_DATA "/image/color.jpg", std::ios::binary);
    const std::string picture((std::istreambuf_iterator<char>(jpeg)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(picture.empty());
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>");
    b.obj(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    b.obj(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 4 0 R"
             " /Resources << /Font << /F1 5 0 R >> /XObject << /Im1 6 0 R >> >> >>");
    b.stream(4, "<< >>", "BT /F1 12 Tf 20 150 Td (Hello) Tj ET q 100 0 0 100 20 20 cm /Im1 Do Q");
    b.obj(5, "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
    b.stream(6, "<< /Type /XObject /Subtype /Image /Width 8 /Height 8 /ColorSpace /DeviceRGB"
                " /BitsPerComponent 8 /Filter /DCTDecode >>",
             picture);
    b.startxref(b.xref({1, 2, 3, 4, 5, 6}, "<< /Size 7 /Root 1 0 R >>"));
    TempFile in, out;
    in.write(b.bytes);

    const DelayLibrary* libraries[] = {&rq_delay_crypto_library,   &rq_delay_ssl_library,  &rq_delay_sqlite_library,
                                       &rq_delay_freetype_library, &rq_delay_fontconfig_library,
                                       &rq_delay_jpeg_library,     &rq_delay_gif_library};
    // Run alone (as ctest runs each case), the process has none of them yet.
    std::vector<bool> before;
    for (const DelayLibrary* library : libraries)
        before.push_back(mapped(*library));
    {
        Pdf pdf;
        ASSERT_TRUE(pdf.open(in.path(), nullptr));
        ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0));
    }
    for (std::size_t i = 0; i < std::size(libraries); ++i)
        EXPECT_EQ(mapped(*libraries[i]), before[i]) << libraries[i]->soname;
    if (havePeer("qpdf")) {
        EXPECT_EQ(runPeer("qpdf --check " + quoted(out.path())).exitCode, 0);
    }
}
