/*
 * Named, memory-only file mappings built on shared segments. CreateFileMappingW or
 * OpenFileMappingW gives a handle to a segment whose header records the data size. MapViewOfFile
 * maps the segment's descriptor past its header and records each view by base address in a
 * process-wide map. The map keeps a reference to the segment, so the object stays alive after its
 * handle is closed. UnmapViewOfFile looks up that record, unmaps the bytes it gives, and drops the
 * reference.
 */
#include "platform/sync/object.h"
#include "platform/sync/sync.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <sys/mman.h>

namespace {
// View offsets must be multiples of this: 65536 is accepted, while 4096 fails with
// ERROR_MAPPED_ALIGNMENT.
constexpr uint64_t allocationGranularity = 64 * 1024;

class MappingObject : public SyncObject {
public:
  using SyncObject::SyncObject;
  // Not waitable: the default wait fails with ERROR_INVALID_HANDLE, as on Windows.
};

// Views of this process. Each keeps its object alive, so a mapping whose handle is closed lives on
// until its last view goes (the Windows rule).
struct View {
  std::shared_ptr<Segment> segment;
  size_t bytes;
};
std::mutex viewsLock;
std::map<const void*, View>& views() {
  static auto* live = new std::map<const void*, View>();
  return *live;
}
} // namespace

HANDLE CreateFileMappingW(HANDLE file, const SECURITY_ATTRIBUTES*, DWORD protect, DWORD maximumSizeHigh,
                          DWORD maximumSizeLow, const WCHAR* name) {
  if (file != INVALID_HANDLE_VALUE) {
    setLastError(winerr::InvalidHandle); // mappings of files are not provided
    return nullptr;
  }
  // Example: high 1 and low 0 give 4 GiB.
  uint64_t bytes = (uint64_t(maximumSizeHigh) << 32) | maximumSizeLow;
  // A zero size and any protection outside these three values are both rejected.
  if (bytes == 0 || (protect != PAGE_READWRITE && protect != PAGE_READONLY && protect != PAGE_WRITECOPY)) {
    setLastError(winerr::InvalidParameter);
    return nullptr;
  }
  ObjectParams params;
  params.kind = ObjectKind::Mapping;
  params.dataBytes = bytes;
  return handleFor<MappingObject>(createObject(name, params));
}

HANDLE OpenFileMappingW(DWORD, BOOL, const WCHAR* name) {
  return handleFor<MappingObject>(openObject(name, ObjectKind::Mapping));
}

void* MapViewOfFile(HANDLE mapping, DWORD desiredAccess, DWORD offsetHigh, DWORD offsetLow, size_t bytesToMap) {
  auto* object = handleAs<MappingObject>(mapping);
  if (!object) return nullptr;
  uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
  uint64_t size = object->header()->dataBytes;
  if (offset % allocationGranularity != 0) {
    setLastError(ERROR_MAPPED_ALIGNMENT);
    return nullptr;
  }
  // Written as a subtraction, so offset plus length cannot overflow. With size 131072 and offset
  // 65536, a length of 0 maps 65536 bytes and a length of 70000 is refused.
  if (offset >= size || (bytesToMap != 0 && bytesToMap > size - offset)) {
    setLastError(winerr::AccessDenied);
    return nullptr;
  }
  size_t bytes = bytesToMap != 0 ? bytesToMap : size_t(size - offset);
  // Copy-on-write without FILE_MAP_WRITE gives a private mapping, so writes stay in this process.
  // Once FILE_MAP_WRITE is also asked, the view is shared.
  bool copy = (desiredAccess & FILE_MAP_COPY) && !(desiredAccess & FILE_MAP_WRITE);
  int protection = (desiredAccess & (FILE_MAP_WRITE | FILE_MAP_COPY)) ? PROT_READ | PROT_WRITE : PROT_READ;
  // The file offset skips the segment's header, so offset 0 is the first data byte.
  void* at = mmap(nullptr, bytes, protection, copy ? MAP_PRIVATE : MAP_SHARED, object->segment()->fd(),
                  off_t(Segment::dataOffset() + offset));
  if (at == MAP_FAILED) {
    setLastError(errno == ENOMEM ? winerr::NotEnoughMemory : win32FromErrno(errno));
    return nullptr;
  }
  std::lock_guard guard(viewsLock);
  views()[at] = View{object->segment(), bytes};
  return at;
}

// Only the exact base address that MapViewOfFile returned is found. An address inside a view fails
// with ERROR_INVALID_ADDRESS.
BOOL UnmapViewOfFile(const void* baseAddress) {
  View view;
  {
    std::lock_guard guard(viewsLock);
    auto found = views().find(baseAddress);
    if (found == views().end()) {
      setLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    view = std::move(found->second);
    views().erase(found);
  }
  // The unmap happens outside the lock. The length comes from the record, because the caller
  // passes none.
  munmap(const_cast<void*>(baseAddress), view.bytes);
  return TRUE; // the view's reference to its object goes here
}
