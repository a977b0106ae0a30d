/*
 * Tests shared memory blocks. Creating a name twice yields one block, and views made through
 * either handle see the same bytes. A block lives on after its handles close while any view is
 * mapped, and its name goes only when the last view is unmapped. A zero size, a misaligned or
 * out-of-range view, and an unmap at a wrong address each fail with their own error. Two processes
 * pass strings through one block, using a named event for the reply.
 */
#include "synctest.h"

#include <cstring>

namespace {
using Mapping = SyncTest;

// Size of the named block. The cross-process test creates it with the same size, and both its
// first and last byte are checked to start at zero.
constexpr DWORD blockBytes = 522;

TEST_F(Mapping, HandlesAndViewsShareTheBytes) {
  HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, blockBytes,
                                    u"Local\\DomainControllerData");
  ASSERT_NE(block, nullptr);
  // Zero confirms the name was new and not opened.
  EXPECT_EQ(getLastError(), 0u);
  auto* view = static_cast<char*>(MapViewOfFile(block, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(view[0], 0) << "a new block starts zeroed";
  EXPECT_EQ(view[blockBytes - 1], 0);
  std::strcpy(view, "dc01");

  HANDLE again = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, blockBytes,
                                    u"Local\\DomainControllerData");
  // The second create returns the existing block, so its read-only view sees the "dc01" written
  // through the first view.
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_ALREADY_EXISTS));
  auto* second = static_cast<const char*>(MapViewOfFile(again, FILE_MAP_READ, 0, 0, 0));
  ASSERT_NE(second, nullptr);
  EXPECT_STREQ(second, "dc01");

  // Views keep the block alive after every handle is closed.
  CloseHandle(block);
  CloseHandle(again);
  // The open still succeeds because both views keep the block alive after its handles are closed.
  HANDLE opened = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\DomainControllerData");
  ASSERT_NE(opened, nullptr);
  CloseHandle(opened);
  EXPECT_TRUE(UnmapViewOfFile(view));
  EXPECT_TRUE(UnmapViewOfFile(second));
  // Once the last view is unmapped the name no longer resolves.
  EXPECT_EQ(OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\DomainControllerData"), nullptr);
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Mapping, Errors) {
  // A block backed by the paging file needs a nonzero size. A size of 0 is rejected even with a
  // name.
  EXPECT_EQ(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0, u"empty"), nullptr);
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_INVALID_PARAMETER));
  // An unnamed block of 200000 bytes, the base for the offset and length cases below.
  HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 200000, nullptr);
  ASSERT_NE(block, nullptr);
  struct Case {
    const char* what;
    DWORD offset;
    size_t bytes;
    LONG error;
  };
  // 4096 is not a multiple of 65536. 200001 bytes is one more than the block holds. An offset of
  // 262144 lies past the block's 200000 bytes.
  for (Case c : {Case{"offset not on 64 KiB", 4096, 0, ERROR_MAPPED_ALIGNMENT},
                 Case{"view past the end", 0, 200001, ERROR_ACCESS_DENIED},
                 Case{"offset past the end", 256 * 1024, 0, ERROR_ACCESS_DENIED}}) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, c.offset, c.bytes), nullptr);
    EXPECT_EQ(getLastError(), static_cast<uint32_t>(c.error));
  }
  // 65536 is aligned, so the view covers the remaining 200000 - 65536 = 134464 bytes. The next
  // line writes index 134463, its last byte.
  auto* tail = static_cast<char*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 65536, 0));
  ASSERT_NE(tail, nullptr);
  tail[200000 - 65536 - 1] = 'x';
  // An unmap must be given the exact base address that MapViewOfFile returned; an address inside
  // the view fails.
  EXPECT_FALSE(UnmapViewOfFile(tail + 1));
  EXPECT_EQ(getLastError(), static_cast<uint32_t>(ERROR_INVALID_ADDRESS));
  EXPECT_EQ(WaitForSingleObject(block, 0), WAIT_FAILED) << "a mapping cannot be waited on";
  EXPECT_TRUE(UnmapViewOfFile(tail));
  CloseHandle(block);
}

// A child writes the block and signals; the parent reads it and answers through the same block.
TEST_F(Mapping, SharedBetweenProcesses) {
  Pipe ready;
  // The child creates both objects before sending 'y', and the parent opens them only after
  // receiving it, so the opens cannot run ahead of the creates.
  pid_t child = startChild([&] {
    HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, blockBytes,
                                      u"Local\\DomainControllerData");
    HANDLE answered = CreateEventW(nullptr, FALSE, FALSE, u"Local\\answered");
    auto* view = static_cast<char*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    if (!view || !answered) return 1;
    std::strcpy(view, "from child");
    ready.send('y');
    // Exit codes tell the failures apart: 1 for setup, 2 for no answer within 10 s, 3 for wrong
    // contents. The parent expects 0.
    if (WaitForSingleObject(answered, 10000) != WAIT_OBJECT_0) return 2;
    return std::strcmp(view, "from parent") == 0 ? 0 : 3;
  });
  ASSERT_EQ(ready.receive(), 'y');
  HANDLE block = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, u"Local\\DomainControllerData");
  HANDLE answered = OpenEventW(EVENT_ALL_ACCESS, FALSE, u"Local\\answered");
  ASSERT_NE(block, nullptr);
  ASSERT_NE(answered, nullptr);
  auto* view = static_cast<char*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 0));
  ASSERT_NE(view, nullptr);
  EXPECT_STREQ(view, "from child");
  std::strcpy(view, "from parent");
  // Wakes the child only after "from parent" is written, so the child's compare sees the reply.
  SetEvent(answered);
  EXPECT_EQ(waitChild(child), 0);
  UnmapViewOfFile(view);
  CloseHandle(block);
  CloseHandle(answered);
}
} // namespace
