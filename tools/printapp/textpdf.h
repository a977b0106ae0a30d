// A PDF file of a plain text's lines, made with our engine: what the print application spools for a
// text file, so the printer gets a PDF job (which the driver keeps as it is).
#pragma once

#include <string>
#include <string_view>

// Pages of A4 in 10-point Helvetica, 60 lines a page, lines longer than 90 characters wrapped; the
// text is UTF-8 and is shown in Windows-1252 ("?" for what that cannot hold). Empty when the engine
// fails (its message is then Pdf::lastErrorMessage).
std::string textToPdf(std::string_view text);
