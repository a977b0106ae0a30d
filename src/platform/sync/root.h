// The folder that holds all of the platform layer's state: RAVENQUILL_ROOT, else
// $XDG_DATA_HOME/ravenquill (when absolute), else ~/.local/share/ravenquill. Read at each call, so a test that
// points RAVENQUILL_ROOT at a temp folder gets an isolated machine.
#pragma once

#include <string>

std::string platformRoot();
