// INI files read as GetPrivateProfileSection reads them.
#pragma once

#include "platform/wintypes.h"

#include <string>
#include <string_view>
#include <vector>

// The lines of section `section` (name compared without regard to ASCII case; the first section of
// that name counts) of the INI file at `path` (UTF-8, UTF-8 with a BOM, or UTF-16LE with a BOM):
// "key=value" with blanks around key and value removed, a line without "=" as it stands. Blank lines
// and comments (";") are left out. False with ERROR_FILE_NOT_FOUND (or the read error) when the file
// cannot be read; a missing section gives true and no lines.
bool readIniSection(const std::string& path, std::u16string_view section, std::vector<std::u16string>& lines);

// GetPrivateProfileSectionW: the section's lines, each followed by a NUL, and a final NUL. Returns
// the characters written without the final NUL; a buffer too small receives what fits followed by
// two NULs, and the call returns size - 2. A file name that is not absolute is taken in the root
// folder (root.h), where Windows would look in its own folder.
DWORD GetPrivateProfileSectionW(const WCHAR* section, WCHAR* buffer, DWORD size, const WCHAR* fileName);
