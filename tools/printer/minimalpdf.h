// A one-page PDF file that names a printed document, for jobs that are not PDF files themselves.
#pragma once

#include <string>

// A complete PDF file (header, five objects, cross-reference table, trailer) whose page of
// widthMm x heightMm shows the document's name, which is also its title.
std::string minimalPdf(const std::u16string& documentName, int widthMm, int heightMm);
