// What the peer tools make of a PDF file, in forms a test can compare between an input and what we
// wrote from it: qpdf's check, pdfinfo's pages, a page rendered by pdftoppm, qpdf's outline.
#pragma once

#include <string>
#include <vector>

// The whole file; empty when it cannot be read.
std::string readFileBytes(const std::string& path);

struct QpdfCheck {
    int exitCode = -1;
    std::string output;
    std::vector<std::string> warnings; // the lines that contain "WARNING"

    bool clean() const noexcept { return exitCode == 0 && warnings.empty(); }
};
// qpdf --check, with the user or owner password when given.
QpdfCheck qpdfCheck(const std::string& path, const std::string& password = "");

// pdfinfo's "Pages:" line and its "Page N ..." lines for pages 1 .. lastPage (size, rotation and
// every box); what pdfinfo prints on stderr is left out. With a password when given; a file it cannot
// open (a wrong password included) gives no lines.
std::string pdfinfoPages(const std::string& path, int lastPage, const std::string& password = "");
// The number on the "Pages:" line of that text; -1 when there is none.
int pageCountOf(const std::string& pdfinfoText);

// One page rendered by pdftoppm as PPM bytes (binary PNM: "P6", width, height, 255, RGB bytes);
// empty when pdftoppm fails.
std::string renderPage(const std::string& path, int page, int dpi = 30);
// Empty when two PNM images are the same to the byte; otherwise what differs: the size, or how many
// pixels differ, the largest difference in one sample and the first differing pixel.
std::string imageDifference(const std::string& expected, const std::string& actual);

// qpdf's outline, one line per item, indented by depth: "title -> page number" (the page qpdf
// resolves the destination to, 1-based; 0 for none). Empty for a file without outline.
std::string qpdfOutline(const std::string& path);
