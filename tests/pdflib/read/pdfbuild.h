// Writes small PDF files by hand for reader tests, keeping the offsets of the objects it writes so
// that cross-reference sections (right or deliberately wrong) can be made from them.
#pragma once

#include <map>
#include <string>
#include <vector>

class PdfBuild {
public:
    explicit PdfBuild(std::string header = "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n")
        : bytes(std::move(header))
    {
    }

    // "n 0 obj\n<body>\nendobj\n"; remembers its offset.
    PdfBuild& obj(int n, const std::string& body)
    {
        offsets[n] = static_cast<int>(bytes.size());
        bytes += std::to_string(n) + " 0 obj\n" + body + "\nendobj\n";
        return *this;
    }

    // A stream object whose /Length is the data's size unless `dictionary` has one already.
    PdfBuild& stream(int n, std::string dictionary, const std::string& data)
    {
        if (dictionary.find("/Length") == std::string::npos)
            dictionary.insert(dictionary.size() - 2, " /Length " + std::to_string(data.size()) + " ");
        return obj(n, dictionary + "\nstream\n" + data + "\nendstream");
    }

    PdfBuild& raw(const std::string& text)
    {
        bytes += text;
        return *this;
    }

    // A classic section listing `numbers` (each its own subsection) with their recorded offsets plus
    // `shift`; returns the section's offset.
    int xref(const std::vector<int>& numbers, const std::string& trailer, int shift = 0)
    {
        const int at = static_cast<int>(bytes.size());
        bytes += "xref\n0 1\n0000000000 65535 f \n";
        for (int n : numbers) {
            char line[32];
            snprintf(line, sizeof line, "%010d 00000 n \n", offsets[n] + shift);
            bytes += std::to_string(n) + " 1\n" + line;
        }
        bytes += "trailer\n" + trailer + "\n";
        return at;
    }

    PdfBuild& startxref(int offset)
    {
        bytes += "startxref\n" + std::to_string(offset) + "\n%%EOF\n";
        return *this;
    }

    // A cross-reference stream object n (uncompressed) with entries of widths 1, 4, 2.
    struct Entry {
        int type;
        int field2;
        int field3;
    };
    int xrefStream(int n, const std::vector<Entry>& entries, const std::string& extraKeys, int size)
    {
        std::string data;
        for (const auto& e : entries) {
            data += static_cast<char>(e.type);
            for (int s = 24; s >= 0; s -= 8)
                data += static_cast<char>((e.field2 >> s) & 0xFF);
            data += static_cast<char>((e.field3 >> 8) & 0xFF);
            data += static_cast<char>(e.field3 & 0xFF);
        }
        const int at = static_cast<int>(bytes.size());
        stream(n, "<< /Type /XRef /W [1 4 2] /Size " + std::to_string(size) + " " + extraKeys + " >>", data);
        return at;
    }

    std::string bytes;
    std::map<int, int> offsets;
};
