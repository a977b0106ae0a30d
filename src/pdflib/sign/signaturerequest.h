// What the automation layer asks of one signing: the appearance options and where the widget goes.
#pragma once

#include <cstdint>
#include <string>

struct SignatureRequest {
    bool visible = false;
    uint16_t sigTextFlags = 0;
    std::u16string imageFile;
    std::u16string location;
    std::u16string reason;
    // A position keyword ("topleft", "center", ...); empty: the rectangle as given.
    std::u16string position;
    int page = 1; // from 1; -1 the last page
    int pageWidth = 595, pageHeight = 841;
    int fontSize = 8;
    // The rectangle; with a position keyword x2 and y2 are the width and height.
    double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
    int imageAsBackground = 0;
    int textOffsetX = 0, textOffsetY = 0;
};
