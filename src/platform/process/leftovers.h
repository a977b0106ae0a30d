// What processes that were killed before they could clean up leave behind: spool files, browser
// profiles and similar scratch that carry their owner's pid (or a job's token) in their names. A
// sweeper removes only what is ours: entries its predicate picks by name, owned by the uid this
// thread's file access runs as (fileUid()), never through a link.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <sys/types.h>

// Removes the entries of `folder` whose names `abandoned` picks and whose owner is fileUid(): a
// regular file, or a folder with everything in it. Links and other kinds of file are left, and no
// link is followed, neither at the entry nor inside a folder. Returns how many entries went; a
// missing folder has none.
int removeAbandonedEntries(const std::string& folder, const std::function<bool(std::string_view name)>& abandoned);

// The pid that `name` carries right after `prefix`, ended by `separator` ("rq-browser-" and '-' give
// 1234 for "rq-browser-1234-x3Zq"); 0 when the name does not have that shape.
pid_t ownerPidInName(std::string_view name, std::string_view prefix, char separator);
