/*
 * Each event lives in one shared 32-bit state word, whose low bit is the signal and whose higher
 * bits count the sets. set() raises the bit, bumps the count and wakes every futex sleeper, and
 * reset() clears only the bit. A waiter takes the signal with a compare-and-swap on an auto-reset
 * event, or passes on a manual-reset one. The exported functions create or open the object by
 * name, or find it behind a handle, before calling these members.
 */
#include "platform/sync/object.h"
#include "platform/sync/sync.h"
#include "platform/sync/waits.h"

namespace {
// Bit 0 of the word. The bits above it hold the number of sets, which lets a manual-reset waiter
// notice a set that was reset before it woke.
constexpr uint32_t signalled = 1;

class EventObject : public SyncObject {
public:
  using SyncObject::SyncObject;

  DWORD wait(DWORD ms) override {
    Deadline deadline(ms);
    bool manual = header()->manualReset != 0;
    uint32_t value = state().load(std::memory_order_acquire);
    // The set count when the wait began, compared after each wake-up.
    const uint32_t setsAtStart = value >> 1;
    for (;;) {
      if (value & signalled) {
        // An auto-reset event lets one waiter through: the one whose reset lands.
        if (manual || state().compare_exchange_weak(value, value & ~signalled, std::memory_order_acq_rel))
          return WAIT_OBJECT_0;
        // A failed compare-exchange has reloaded value, so the loop looks at the new state without
        // sleeping.
        continue;
      }
      // A manual-reset event set and reset while this thread slept still released it.
      if (manual && (value >> 1) != setsAtStart) return WAIT_OBJECT_0;
      // The futex sleeps only while the word still equals value. A false return is reported as a
      // timeout.
      if (!futexWait(&header()->state, value, deadline)) return WAIT_TIMEOUT;
      value = state().load(std::memory_order_acquire);
    }
  }

  void set() {
    uint32_t value = state().load(std::memory_order_acquire);
    while (!(value & signalled)) {
      // From value 0b100 (two sets, clear), this stores ((2+1)<<1)|1 = 0b111. Setting an event
      // that is already signalled changes nothing and wakes nobody.
      if (state().compare_exchange_weak(value, (((value >> 1) + 1) << 1) | signalled, std::memory_order_acq_rel)) {
        futexWakeAll(&header()->state);
        return;
      }
    }
  }

  // The set count is kept, so a manual-reset waiter can still tell that a set happened.
  void reset() { state().fetch_and(~signalled, std::memory_order_acq_rel); }

  std::unique_ptr<PlatformObject> duplicate() const override { return std::make_unique<EventObject>(segment()); }
  bool satisfiedBy(uint32_t value) const noexcept override { return (value & signalled) != 0; }
};
} // namespace

HANDLE CreateEventW(const SECURITY_ATTRIBUTES*, BOOL manualReset, BOOL initialState, const WCHAR* name) {
  ObjectParams params;
  params.kind = ObjectKind::Event;
  params.manualReset = manualReset != FALSE;
  // The signal bit only: the set count starts at zero.
  params.initial = initialState ? signalled : 0;
  return handleFor<EventObject>(createObject(name, params));
}

HANDLE OpenEventW(DWORD, BOOL, const WCHAR* name) {
  return handleFor<EventObject>(openObject(name, ObjectKind::Event));
}

BOOL SetEvent(HANDLE event) {
  auto* object = handleAs<EventObject>(event);
  if (!object) return FALSE;
  object->set();
  return TRUE;
}

BOOL ResetEvent(HANDLE event) {
  auto* object = handleAs<EventObject>(event);
  if (!object) return FALSE;
  object->reset();
  return TRUE;
}
