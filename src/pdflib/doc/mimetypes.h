// MIME types of attached files, found from the file name's extension.
#pragma once

#include <string>
#include <string_view>

// The text after the last "." of `name`, lower-cased (ASCII letters); empty when there is no ".".
// Only the base name counts: a "." in a folder name is not an extension.
std::u16string fileExtension(std::u16string_view name);

// The MIME type of a table in the mime.types format (one type a line, followed by its extensions;
// "#" starts a comment) for the extension `ext` (lower case, without "."); empty when the table does
// not list it or cannot be read.
std::string mimeTypeFromTable(const std::string& tablePath, std::string_view ext);

// The MIME type of the system table, /etc/mime.types (read once per process); empty when unknown.
std::string systemMimeType(std::string_view ext);

// The "Content Type" that the registry's HKCR\.<ext> key names; empty when none.
std::string registryMimeType(std::u16string_view ext);

// The MIME type of a file by its name: the registry first, then the system table, else
// "application/unknown".
std::string rawMimeTypeForFile(std::u16string_view name);

// The same as it stands in a PDF name after the "/": every "/" written "#2F" (text/xml becomes
// text#2Fxml).
std::u16string mimeTypeForFile(std::u16string_view name);
