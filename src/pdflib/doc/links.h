// Link annotations taken out of a printed document: what a printout that should carry no clickable
// links needs when the program that laid it out wrote them anyway.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class PdfMem;

// Takes every link annotation off the document's pages, and the structure tree's references to
// them, so that a full save leaves none in the file. Other annotations stay. Returns how many went.
int removeLinkAnnotations(PdfMem& document);

// `pdf` without its link annotations, written whole: no earlier revision of the file keeps them.
// Nothing, with `error` set, when the bytes cannot be read or written as a PDF.
std::optional<std::string> withoutLinkAnnotations(std::string_view pdf, std::string& error);
