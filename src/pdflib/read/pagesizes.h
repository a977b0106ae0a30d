// Named paper sizes, for the sheets n-up lays pages out on.
#pragma once

// The sheet size, in points, of a named paper size (ISO 216, 217 and 269 sizes, envelopes and the US
// sizes; names compared without regard to case). With 2 or 8 pages per sheet the sheet is landscape.
// False, with width and height untouched, for a null name, one shorter than two characters, or one
// not in the table.
bool parsePageSize(const char16_t* name, int pagesPerSheet, int& width, int& height);
