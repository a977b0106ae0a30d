// The handle object of the sync service: one per handle, sharing the process's Segment of the
// object. Internal to the sync service.
#pragma once

#include "platform/sync/handle.h"
#include "platform/sync/segment.h"

#include <atomic>
#include <memory>

class SyncObject : public PlatformObject {
public:
  explicit SyncObject(std::shared_ptr<Segment> segment) : segment_(std::move(segment)) {}

  SharedHeader* header() const noexcept { return segment_->header(); }
  const std::shared_ptr<Segment>& segment() const noexcept { return segment_; }
  std::atomic_ref<uint32_t> state() const noexcept { return std::atomic_ref<uint32_t>(header()->state); }
  uint32_t* stateWord() const noexcept override { return &header()->state; }

private:
  std::shared_ptr<Segment> segment_;
};

// Wraps an opened object in a handle of type T (null when opening failed).
template <class T> HANDLE handleFor(OpenedObject opened) {
  if (!opened.segment) return nullptr;
  return adoptHandle(std::make_unique<T>(std::move(opened.segment)));
}
