// The limits the engine holds hostile input to, with their defaults. A document or a job carries its
// own copy; nothing here is process-wide mutable state.
#pragma once

struct InputLimits {
    // Largest object number, and largest cross-reference index, accepted before anything is allocated
    // for it.
    int maxObjectNumber = 8'388'607;
    // Deepest nesting of arrays and dictionaries the parser builds.
    int maxNesting = 512;
};
