// The test run's clean-up: removes the named objects that tests' processes left behind when they
// were killed or crashed (objects still held by a live process stay).
#include "platform/sync/sync.h"

#include <cstdio>

int main() {
  std::printf("removed %zu stale named objects\n", removeStaleNamedObjects());
  return 0;
}
