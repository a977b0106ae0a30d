// What a web-service convert may touch. The service answers anyone who reaches its port and asks
// for no credentials, so the files it reads and writes for them are confined to folders the
// operator lists in the machine-wide registry value "WebServiceFolders" (under
// HKLM\Software\Ravenquill\, folders separated by ';'); with none listed, to
// $RAVENQUILL_ROOT/webservice. Paths are resolved ("..", symbolic links) before they are checked,
// with the rights the thread acts with: a root service's conversions act as the web-service
// account, whose own root then holds the default folder.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The listed folders that exist, resolved; the default folder (created when missing) when none is
// listed. Read on every call, so the operator's change applies to the next request.
std::vector<std::string> webServiceFolders();

struct ConfinedPath {
    bool ok = false;
    std::u16string path;  // what the converter gets: the resolved path, or the URL
    std::u16string why;   // the refusal, naming the parameter
};

// inFile: a path (relative ones count from the first folder) or a file: URL below a folder, whose
// file exists; an http or https URL as it is. A file: URL stays a URL, of the resolved path.
ConfinedPath confineInput(std::u16string_view given, const std::vector<std::string>& folders);
// outFile: a path below a folder, whose folder exists; never a URL.
ConfinedPath confineOutput(std::u16string_view given, const std::vector<std::string>& folders);
