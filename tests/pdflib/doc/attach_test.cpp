// Embedded files and invoices through the facade: the name-tree keys and their order, the filespec
// dictionary and its stream (MIME type, dates, size, MD5), /AF, the invoice data the XMP packet
// reports, page-level trees, trees with /Kids, and the errors. Saved files are read back by
// pdfdetach, md5sum, qpdf and xmllint.
#include "base/text.h"
#include "pdflib/doc/embeddedfiles.h"
#include "pdflib/doc/mimetypes.h"
#include "pdflib/doc/pdf.h"
#include "pdflib/model/pdfdate.h"
#include "pdflib/model/pdfcrypt.h"
#include "pdflib/model/pdfstring.h"
#include "pdflib/read/pdfbuild.h"
#include "pdflib/read/pdfmem.h"
#include "support/fakecrypt.h"
#include "support/peer.h"
#include "support/peerchecks.h"
#include "support/qpdfjson.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

// Used as both the access and the modification time of every DataFile, so /ModDate can be compared
// with PdfDate(kMtime).
constexpr std::time_t kMtime = 1704465000; // 2024-01-05 14:30:00 UTC

// The packet threePages stores as /Metadata. Its xmpmeta element is empty, so any title or invoice
// property a saved packet shows did not come from this text.
const std::string kPacket = "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?>\n"
                            "<x:xmpmeta xmlns:x='adobe:ns:meta/'></x:xmpmeta>\n<?xpacket end='w'?>\n";

// Three pages, /Metadata 7, /Info 8; `catalogExtra` goes into the catalog and `extra` objects (from
// number 9 up) after the others.
std::string threePages(const std::string& catalogExtra = "", const std::map<int, std::string>& extra = {},
                       const std::map<int, std::pair<std::string, std::string>>& streams = {})
{
    // Objects 1 to 8 are fixed. The numbers of `extra` and `streams` are collected in map order,
    // extras before streams, and handed to xref as they come.
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R /Metadata 7 0 R " + catalogExtra + " >>")
        .obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>");
    for (int n = 3; n <= 5; ++n)
        b.obj(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R >>");
    b.stream(6, "<< >>", "0 0 m 10 10 l S");
    b.stream(7, "<< /Type /Metadata /Subtype /XML >>", kPacket);
    b.obj(8, "<< /Title (Attachments) >>");
    std::vector<int> numbers = {1, 2, 3, 4, 5, 6, 7, 8};
    int last = 8;
    for (const auto& [n, body] : extra) {
        b.obj(n, body);
        numbers.push_back(n);
        last = std::max(last, n);
    }
    for (const auto& [n, s] : streams) {
        b.stream(n, s.first, s.second);
        numbers.push_back(n);
        last = std::max(last, n);
    }
    // /Size is one past the highest number used: treeWithKids reaches object 19, so its trailer
    // says /Size 20.
    const int at = b.xref(numbers, "<< /Size " + std::to_string(last + 1) + " /Root 1 0 R /Info 8 0 R >>");
    b.startxref(at);
    return b.bytes;
}

// The same three pages with no /Metadata at all, and /Info 7 unless `withInfo` is false.
std::string threePagesWithoutMetadata(bool withInfo = true)
{
    // With `withInfo` true this is the Arrives::WithoutMetadata fixture; with false it is
    // WithoutInfoOrMetadata.
    PdfBuild b;
    b.obj(1, "<< /Type /Catalog /Pages 2 0 R >>").obj(2, "<< /Type /Pages /Kids [3 0 R 4 0 R 5 0 R] /Count 3 >>");
    for (int n = 3; n <= 5; ++n)
        b.obj(n, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Contents 6 0 R >>");
    b.stream(6, "<< >>", "0 0 m 10 10 l S");
    // Without /Info only objects 1 to 6 exist, so the trailer has /Size 7 and no /Info entry.
    if (!withInfo) {
        b.startxref(b.xref({1, 2, 3, 4, 5, 6}, "<< /Size 7 /Root 1 0 R >>"));
        return b.bytes;
    }
    b.obj(7, "<< /Title (No packet) >>");
    b.startxref(b.xref({1, 2, 3, 4, 5, 6, 7}, "<< /Size 8 /Root 1 0 R /Info 7 0 R >>"));
    return b.bytes;
}

void load(Pdf& pdf, const std::string& file)
{
    // The copy's ownership passes to the Pdf. The size is narrowed to int, as loadFromMemory takes
    // it.
    auto bytes = std::make_unique<char[]>(file.size());
    std::memcpy(bytes.get(), file.data(), file.size());
    ASSERT_NE(pdf.loadFromMemory(std::move(bytes), static_cast<int>(file.size())), nullptr);
}

std::string message()
{
    // The last error message is static and optional; "(none)" keeps failure output readable when
    // nothing was recorded.
    const auto m = Pdf::lastErrorMessage();
    return m ? toNarrow(*m) : std::string("(none)");
}

// A file of the test's own, optionally with a fixed modification time.
class DataFile {
public:
    // All DataFiles share one folder, so two live objects with the same name share one path, and
    // the first destructor removes it for both.
    DataFile(const std::string& name, const std::string& bytes)
        : path_(folder() + "/" + name)
    {
        FILE* f = std::fopen(path_.c_str(), "wb");
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
        // Both access and modification time are set to kMtime. Creation time cannot be set this
        // way, which is why the tests compare /CreationDate with fileTimes rather than with a
        // constant.
        const timespec times[2] = {{kMtime, 0}, {kMtime, 0}};
        utimensat(AT_FDCWD, path_.c_str(), times, 0);
    }
    // Only the file is removed; the shared folder stays until the atexit handler runs.
    ~DataFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }
    std::u16string wide() const { return toWide(path_); }

    // One folder per process for the test's files, removed when the process ends.
    static const std::string& folder()
    {
        // A function-local static is made once per process. mkdtemp replaces the XXXXXX suffix in
        // place and returns the same buffer, so the copied string names the directory it created.
        static const std::string made = [] {
            std::string t = std::filesystem::temp_directory_path().string() + "/rq-attach-XXXXXX";
            return std::string(mkdtemp(t.data()));
        }();
        // Registered once the name is made, so it runs before the name goes.
        [[maybe_unused]] static const int removal = std::atexit([] {
            // The error_code overload keeps a failure to remove the folder at exit from throwing.
            std::error_code ignored;
            std::filesystem::remove_all(made, ignored);
        });
        return made;
    }

private:
    std::string path_;
};

// A scratch folder removed with the object.
class TempDir {
public:
    TempDir()
    {
        // Each object gets its own fresh directory, so detachAll sees only the files of its own
        // pdfdetach run.
        std::string t = std::filesystem::temp_directory_path().string() + "/rq-detach-XXXXXX";
        path_ = mkdtemp(t.data());
    }
    ~TempDir() { std::filesystem::remove_all(path_); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

const Tok* deref(const PdfMem& doc, const Tok* t)
{
    // Resolves one level of indirection through the object table; null and direct values pass
    // through unchanged.
    return t && t->kind == TokRef ? doc.objects.getValue(t->intValue) : t;
}

const Tok* catalogOf(const PdfMem& doc)
{
    return doc.objects.getValue(doc.catalog);
}

const Tok* pageOf(const PdfMem& doc, int page)
{
    // Pages are counted from 1 here, and pageList from 0.
    return doc.pageList.get(page - 1)->value.get();
}

// The embedded-files root of `owner` (catalog or page); null when none.
const Tok* filesRoot(const PdfMem& doc, const Tok* owner)
{
    // /Names and /EmbeddedFiles may each be direct or a reference, so each step is dereferenced.
    // One test uses a direct /Names dictionary.
    const Tok* names = owner ? deref(doc, owner->get("/Names")) : nullptr;
    return names ? deref(doc, names->get("/EmbeddedFiles")) : nullptr;
}

std::string text(const Tok* string)
{
    // Decodes the PDF string to UTF-16 and then to narrow text. A null or non-string value gives
    // "(none)", so comparing a missing entry fails visibly instead of matching "".
    return string && string->kind == TokString ? toNarrow(PdfString::toWide(string->textView())) : "(none)";
}

std::string nameOf(const Tok* t)
{
    return t && t->kind == TokName ? t->toStdString() : "(none)";
}

// Reads only the root's own /Names array, two items per entry. A root holding /Kids yields no
// keys, which is why the tree tests also check that the root keeps no /Kids. An odd trailing item
// is skipped: a count of 5 reads items 0–1 and 2–3.
std::vector<std::string> keys(const PdfMem& doc, const Tok* owner)
{
    std::vector<std::string> out;
    const Tok* root = filesRoot(doc, owner);
    const Tok* array = root ? deref(doc, root->get("/Names")) : nullptr;
    for (int i = 0; array && i + 1 < array->count(); i += 2)
        out.push_back(text(array->item(i)));
    return out;
}

// The value under `key` (a reference to the filespec dictionary).
const Tok* entryValue(const PdfMem& doc, const Tok* owner, const std::string& key)
{
    const Tok* root = filesRoot(doc, owner);
    const Tok* array = root ? deref(doc, root->get("/Names")) : nullptr;
    for (int i = 0; array && i + 1 < array->count(); i += 2)
        if (text(array->item(i)) == key)
            return array->item(i + 1);
    return nullptr;
}

const Tok* fileSpec(const PdfMem& doc, const Tok* owner, const std::string& key)
{
    return deref(doc, entryValue(doc, owner, key));
}

StreamDict* embeddedStream(const PdfMem& doc, const Tok* filespec)
{
    // /EF and its /F are read as direct dictionaries of the filespec. /F must be a reference to a
    // stream object, or the result is null.
    const Tok* ef = filespec ? filespec->get("/EF") : nullptr;
    const Tok* f = ef ? ef->get("/F") : nullptr;
    PdfObject* o = f && f->kind == TokRef ? doc.objects.get(f->intValue) : nullptr;
    return o && o->kind == PdfObject::Stream ? static_cast<StreamDict*>(o) : nullptr;
}

std::vector<int> afNumbers(const PdfMem& doc)
{
    std::vector<int> out;
    // /AF items are taken as references, so intValue yields the object numbers in array order.
    const Tok* af = deref(doc, catalogOf(doc)->get("/AF"));
    for (int i = 0; af && i < af->count(); ++i)
        out.push_back(af->item(i)->intValue);
    return out;
}

// The files pdfdetach saves from `pdf`, by name.
std::map<std::string, std::string> detachAll(const std::string& pdf)
{
    TempDir dir;
    // EXPECT rather than ASSERT, so a failed run still returns whatever was written. Files are
    // keyed by file name, so two attachments with the same name would share one map entry; callers
    // compare the map's size with the count they expect.
    const PeerResult r = runPeer("pdfdetach -saveall -o " + dir.path() + " " + pdf);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files[entry.path().filename().string()] = readFileBytes(entry.path().string());
    return files;
}

std::string md5sumOf(const std::string& path)
{
    // md5sum prints the 32 lower-case hex digits before the file name, in the same format
    // checksumDigits produces.
    return runPeer("md5sum " + path).output.substr(0, 32);
}

// The /CheckSum hex string as lower-case digits.
std::string checksumDigits(const Tok* params)
{
    // Decodes the string to its raw bytes and writes each as two lower-case hex digits, so a
    // 16-byte MD5 becomes 32 characters.
    const Tok* sum = params ? params->get("/CheckSum") : nullptr;
    if (!sum || sum->kind != TokString)
        return "(none)";
    std::string hex;
    for (const unsigned char c : PdfString::decode(sum->textView()))
        hex += formatText("%02x", c);
    return hex;
}

bool havePeers()
{
    // The tests that compare with pdfdetach output and MD5 sums skip themselves unless all three
    // tools are found.
    return havePeer("qpdf") && havePeer("pdfdetach") && havePeer("md5sum");
}

// A saved copy of the document, opened again.
struct Saved {
    // `file` is declared before `pdf`, so it is built first and destroyed last; `pdf` opens the
    // path that `file` owns.
    TempFile file;
    Pdf pdf;

    explicit Saved(Pdf& from)
    {
        // Reopening the saved file makes the checks read what was written rather than the document
        // still in memory.
        EXPECT_TRUE(from.saveAs(file.path(), nullptr, 0)) << message();
        EXPECT_TRUE(pdf.open(file.path(), nullptr)) << message();
    }
    const PdfMem& doc() const { return *pdf.document(); }
};

// The XMP packet of a saved file as pdfinfo reads it (empty when the file has none), in a file for
// xmllint.
class SavedPacket {
public:
    explicit SavedPacket(const std::string& pdf)
    {
        // The output is cut just after the last packet-end marker, dropping anything pdfinfo
        // prints after it. Without the marker the text, and the file xmllint reads, are empty.
        const std::string meta = runPeer("pdfinfo -meta " + pdf + " 2>/dev/null").output;
        const std::string end = "<?xpacket end='w'?>";
        const size_t at = meta.rfind(end);
        text = at == std::string::npos ? std::string() : meta.substr(0, at + end.size());
        file_.write(text);
    }

    std::string problems() const
    {
        // Returns "" only when xmllint exits 0 and prints nothing. Otherwise the exit code is
        // appended, so a failed ASSERT_EQ against "" shows the diagnosis.
        const PeerResult r = runPeer("xmllint --noout " + file_.path() + " 2>&1");
        return r.exitCode == 0 ? r.output : r.output + " (exit " + std::to_string(r.exitCode) + ")";
    }

    // The string value of an XPath expression (its double quotes are the caller's business).
    std::string eval(const std::string& expression) const
    {
        // The expression sits inside double quotes on the command line, so it must use single
        // quotes. string() prints "" for an empty node set, and the trailing newline is removed.
        std::string v =
            runPeer("xmllint --xpath \"string(" + expression + ")\" " + file_.path() + " 2>/dev/null").output;
        if (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    }

    // An invoice property of the namespace `uri`.
    std::string property(const std::string& uri, const std::string& localName) const
    {
        // Matches by namespace URI and local name, never by prefix, so any prefix the packet
        // chooses passes.
        return eval("//*[namespace-uri()='" + uri + "' and local-name()='" + localName + "']");
    }

    std::string text;

private:
    // The ".xml" suffix names the file that problems and eval pass to xmllint. The constructor
    // writes the packet text into it, even when empty.
    TempFile file_{".xml"};
};

// qpdf's view of the dictionary of the stream the catalog names as /Metadata; a null Json when
// there is none.
Json qpdfMetadataDictionary(const std::string& pdf)
{
    // Follows trailer /Root to the catalog and its /Metadata reference through qpdf's JSON. Any
    // missing link gives a null Json. The metadata object is looked up with objects.find rather
    // than valueOf, because its entry holds "stream" with a "dict" rather than a "value".
    const Json all = parseJson(runPeer("qpdf --json --json-key=qpdf " + pdf + " 2>/dev/null").output);
    const Json* qpdf = all.find("qpdf");
    if (!qpdf || qpdf->items.size() < 2)
        return {};
    const Json& objects = qpdf->items[1];
    const auto valueOf = [&](const std::string& key) -> const Json* {
        const Json* object = objects.find(key);
        return object ? object->find("value") : nullptr;
    };
    const Json* trailer = valueOf("trailer");
    const Json* root = trailer ? trailer->find("/Root") : nullptr;
    const Json* catalog = root ? valueOf("obj:" + root->text) : nullptr;
    const Json* reference = catalog ? catalog->find("/Metadata") : nullptr;
    const Json* object = reference ? objects.find("obj:" + reference->text) : nullptr;
    const Json* stream = object ? object->find("stream") : nullptr;
    const Json* dictionary = stream ? stream->find("dict") : nullptr;
    return dictionary ? *dictionary : Json{};
}

// The names pdfdetach lists, in its order.
std::vector<std::string> detachList(const std::string& pdf)
{
    std::vector<std::string> names;
    const std::string out = runPeer("pdfdetach -list " + pdf + " 2>/dev/null").output;
    for (size_t line = 0; line < out.size();) {
        // find returns npos on the last line when no newline ends it, and min turns that into the
        // end of the output.
        const size_t end = std::min(out.find('\n', line), out.size());
        const std::string l = out.substr(line, end - line);
        // A line such as "1: factur-x.xml" gives "factur-x.xml"; a line without ": ", such as a
        // count header, is skipped.
        if (const size_t colon = l.find(": "); colon != std::string::npos)
            names.push_back(l.substr(colon + 2));
        line = end + 1;
    }
    return names;
}

std::string binaryBytes()
{
    // Makes 5000 bytes from a fixed formula, the same on every run, with values across the whole
    // byte range; i = 0 gives a zero byte.
    std::string s;
    for (int i = 0; i < 5000; ++i)
        s += static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

// ---------------------------------------------------------------------------------------------------

TEST(AttachFile, ThreeFilesKeepOrderBytesChecksumsAndTypes)
{
    if (!havePeers())
        GTEST_SKIP() << "qpdf, pdfdetach or md5sum missing";
    struct Case {
        std::string name;
        std::string bytes;
        std::string subtype;
    };
    // The subtype is a PDF name with '/' written as #2F. The upper-case "scan.PDF" still maps to
    // PDF, a name with no extension gets the unknown type, and the explicit length keeps the bytes
    // after the embedded NUL.
    const std::vector<Case> cases = {
        {"order.xml", "<?xml version='1.0'?><order id='7'/>\n", "/application#2Fxml"},
        {"scan.PDF", binaryBytes(), "/application#2Fpdf"},
        {"notes", std::string("no extension\0with a NUL\r\n", 24), "/application#2Funknown"},
    };
    std::vector<std::unique_ptr<DataFile>> files;
    Pdf pdf;
    load(pdf, threePages());
    for (const Case& c : cases) {
        files.push_back(std::make_unique<DataFile>(c.name, c.bytes));
        // Passing a conformance level with an ordinary attachment makes invoiceData report PDF/A
        // part 3 with that level, as the next two checks show.
        ASSERT_TRUE(pdf.attachFile(files.back()->wide(), u"about " + toWide(c.name), u"BASIC", u"")) << message();
    }
    EXPECT_EQ(pdf.invoiceData().pdfaPart, 3);
    EXPECT_EQ(pdf.invoiceData().conformanceLevel, u"BASIC");

    Saved saved(pdf);
    const QpdfCheck check = qpdfCheck(saved.file.path());
    EXPECT_TRUE(check.clean()) << check.output;
    const PdfMem& doc = saved.doc();
    const Tok* catalog = catalogOf(doc);
    // Ordinary attachments are keyed by position as seven-digit zero-padded numbers, so the third
    // file is "0000002", the same form the loop below builds with %07d.
    EXPECT_EQ(keys(doc, catalog), (std::vector<std::string>{"0000000", "0000001", "0000002"}));
    EXPECT_EQ(nameOf(catalog->get("/PageMode")), "/UseAttachments");

    std::vector<int> filespecs;
    const auto detached = detachAll(saved.file.path());
    EXPECT_EQ(detached.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const std::string key = formatText("%07d", static_cast<int>(i));
        const Tok* filespec = fileSpec(doc, catalog, key);
        ASSERT_NE(filespec, nullptr);
        EXPECT_EQ(text(filespec->get("/F")), cases[i].name);
        EXPECT_EQ(text(filespec->get("/UF")), cases[i].name);
        EXPECT_EQ(text(filespec->get("/Desc")), "about " + cases[i].name);
        EXPECT_EQ(nameOf(filespec->get("/AFRelationship")), "/Alternative");
        StreamDict* stream = embeddedStream(doc, filespec);
        ASSERT_NE(stream, nullptr);
        EXPECT_EQ(nameOf(stream->value->get("/Type")), "/EmbeddedFile");
        EXPECT_EQ(nameOf(stream->value->get("/Subtype")), cases[i].subtype);
        EXPECT_EQ(nameOf(stream->value->get("/Filter")), "/FlateDecode");
        // The stream is Flate-compressed, so /DL and /Params /Size must both give the original
        // length, 5000 for scan.PDF.
        EXPECT_EQ(stream->value->get("/DL")->intValue, static_cast<int>(cases[i].bytes.size()));
        const Tok* params = stream->value->get("/Params");
        ASSERT_NE(params, nullptr);
        EXPECT_EQ(params->get("/Size")->intValue, static_cast<int>(cases[i].bytes.size()));
        // The checksum is the MD5 of the source file's bytes, compared digit by digit with md5sum.
        EXPECT_EQ(checksumDigits(params), md5sumOf(files[i]->path()));
        EXPECT_EQ(text(params->get("/ModDate")), PdfDate(kMtime).text());
        // /CreationDate comes from the file system's own creation time, which DataFile does not
        // set.
        EXPECT_EQ(text(params->get("/CreationDate")), PdfDate(fileTimes(files[i]->path()).creation).text());
        const auto it = detached.find(cases[i].name);
        ASSERT_NE(it, detached.end());
        EXPECT_TRUE(it->second == cases[i].bytes) << "pdfdetach gave other bytes";
        // Filespec numbers are collected in key order, so /AF must list the same objects in that
        // same order.
        filespecs.push_back(entryValue(doc, catalog, key)->intValue);
    }
    EXPECT_EQ(afNumbers(doc), filespecs);
}

TEST(AttachFileData, NoDatesAndTheNameGivesTheType)
{
    Pdf pdf;
    load(pdf, threePages());
    const std::string bytes = "a;b\n1;2\n";
    // Attached data comes with no file on disk, so no dates are written. The MIME type comes from
    // the name's extension: ".csv" gives text/csv.
    ASSERT_TRUE(pdf.attachFileData(bytes.data(), static_cast<int>(bytes.size()), u"", u"", u"table.csv")) << message();
    const PdfMem& doc = *pdf.document();
    const Tok* filespec = fileSpec(doc, catalogOf(doc), "0000000");
    ASSERT_NE(filespec, nullptr);
    EXPECT_EQ(text(filespec->get("/Desc")), "");
    const StreamDict* stream = embeddedStream(doc, filespec);
    ASSERT_NE(stream, nullptr);
    EXPECT_EQ(nameOf(stream->value->get("/Subtype")), "/text#2Fcsv");
    const Tok* params = stream->value->get("/Params");
    EXPECT_EQ(params->get("/CreationDate"), nullptr);
    EXPECT_EQ(params->get("/ModDate"), nullptr);
    // Only the checksum needs md5sum; the rest of this test runs without external tools.
    if (havePeer("md5sum")) {
        TempFile same(".csv");
        same.write(bytes);
        EXPECT_EQ(checksumDigits(params), md5sumOf(same.path()));
    }
    EXPECT_GE(doc.version, 1.4);
}

TEST(AttachZugferdInvoice, StoredAsFacturXBesideEarlierKeysAndNamedInThePacket)
{
    if (!havePeers() || !havePeer("xmllint"))
        GTEST_SKIP() << "a peer is missing";
    const std::string xml = "<?xml version='1.0' encoding='UTF-8'?>\n<rsm:CrossIndustryInvoice "
                            "xmlns:rsm='urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100'/>\n";
    // The source file's name differs from both the display name passed and the stored name, so the
    // key "factur-x.xml" cannot have come from either.
    const DataFile invoice("my-invoice-2024.xml", xml);
    const DataFile other("terms.txt", "Payable in 30 days.\n");
    Pdf pdf;
    load(pdf, threePages());
    // The terms file is attached first with a numbered key. The invoice is keyed by name, and
    // "0000000" sorts before "factur-x.xml" because '0' precedes 'f'.
    ASSERT_TRUE(pdf.attachFile(other.wide(), u"terms", u"", u"")) << message();
    ASSERT_TRUE(pdf.attachZugferdInvoice(invoice.wide(), u"invoice.xml", u"the invoice", u"1.0", u"BASIC", u"Data"))
        << message();
    EXPECT_EQ(pdf.invoiceData().fileName, u"factur-x.xml");
    EXPECT_EQ(pdf.invoiceData().version, u"1.0");
    EXPECT_EQ(pdf.invoiceData().conformanceLevel, u"BASIC");
    EXPECT_EQ(pdf.invoiceData().pdfaPart, 3);
    // Attached again: the entry of that key is replaced, and /AF no longer lists the old one.
    ASSERT_TRUE(pdf.attachZugferdInvoice(invoice.wide(), u"invoice.xml", u"the invoice, corrected", u"1.0", u"EN 16931",
                                         u"Data"))
        << message();

    Saved saved(pdf);
    const QpdfCheck check = qpdfCheck(saved.file.path());
    EXPECT_TRUE(check.clean()) << check.output;
    const PdfMem& doc = saved.doc();
    const Tok* catalog = catalogOf(doc);
    // Only two keys remain: the second invoice took over the first one's entry instead of adding a
    // third, and /AF stays at two members.
    EXPECT_EQ(keys(doc, catalog), (std::vector<std::string>{"0000000", "factur-x.xml"}));
    const Tok* filespec = fileSpec(doc, catalog, "factur-x.xml");
    ASSERT_NE(filespec, nullptr);
    EXPECT_EQ(text(filespec->get("/F")), "factur-x.xml");
    EXPECT_EQ(text(filespec->get("/UF")), "factur-x.xml");
    EXPECT_EQ(text(filespec->get("/Desc")), "the invoice, corrected");
    EXPECT_EQ(nameOf(filespec->get("/AFRelationship")), "/Data");
    EXPECT_EQ(nameOf(embeddedStream(doc, filespec)->value->get("/Subtype")), "/application#2Fxml");
    EXPECT_EQ(text(fileSpec(doc, catalog, "0000000")->get("/F")), "terms.txt");
    EXPECT_EQ(afNumbers(doc).size(), 2u);

    const auto detached = detachAll(saved.file.path());
    ASSERT_EQ(detached.count("factur-x.xml"), 1u);
    EXPECT_EQ(detached.at("factur-x.xml"), xml);

    // The packet names the invoice.
    PdfObject* metadata = const_cast<PdfMem&>(doc).getMetadataStream();
    ASSERT_NE(metadata, nullptr);
    MemBuffer* packet = const_cast<PdfMem&>(doc).getDecodedStream(metadata->objectNumber);
    TempFile xmlFile(".xml");
    xmlFile.write(std::string(reinterpret_cast<const char*>(packet->data()), static_cast<size_t>(packet->size())));
    const_cast<PdfMem&>(doc).releaseDecodedStream(metadata->objectNumber);
    // Unlike SavedPacket::property, this matches by local name only, ignoring namespaces.
    const auto xpath = [&](const std::string& localName) {
        std::string v = runPeer("xmllint --xpath \"string(//*[local-name()='" + localName + "'])\" " +
                                xmlFile.path() + " 2>/dev/null")
                            .output;
        if (!v.empty() && v.back() == '\n')
            v.pop_back();
        return v;
    };
    EXPECT_EQ(xpath("DocumentFileName"), "factur-x.xml");
    // "EN 16931" comes from the second attach, so the packet follows the latest invoice, not the
    // first.
    EXPECT_EQ(xpath("ConformanceLevel"), "EN 16931");
    EXPECT_EQ(xpath("Version"), "1.0");
    // grep -c prints the number of matching lines, so any output other than "0\n" means the
    // attribute appears, in this exact single-quoted form.
    EXPECT_NE(runPeer("grep -c \"pdfaid:part='3'\" " + xmlFile.path()).output, "0\n");
}

// Versioned invoices are described under the Factur-X namespace; unversioned ones and the plain
// ZUGFeRD file use the ZUGFeRD one, as the case table expects.
constexpr const char* kFacturXUri = "urn:factur-x:pdfa:CrossIndustryDocument:invoice:1p0#";
constexpr const char* kZugferdUri = "urn:ferd:pdfa:CrossIndustryDocument:invoice:1p0#";
const std::string kInvoiceXml = "<?xml version='1.0' encoding='UTF-8'?>\n<rsm:CrossIndustryInvoice "
                                "xmlns:rsm='urn:un:unece:uncefact:data:standard:CrossIndustryInvoice:100'/>\n";

// Accepts one password and counts how often it was asked.
// Every object's referrer list, as the table keeps it and as listing the whole table again gives it.
using ReferrerLists = std::map<int, std::vector<const Tok*>>;
// For each object from 1 up with referrers, the referring tokens are collected as pointers sorted
// by address, so two snapshots compare equal whatever order the table keeps them in. Equality is
// by token identity, not by content.
ReferrerLists referrerLists(const PdfObjects& objects)
{
    ReferrerLists lists;
    for (int n = 1; n < objects.count(); ++n)
        if (const PdfObject* o = objects.get(n); o && !o->referencedBy.empty()) {
            std::vector<const Tok*>& list = lists[n];
            for (const Tok* t : o->referencedBy)
                list.push_back(t);
            std::sort(list.begin(), list.end());
        }
    return lists;
}

// A file whose catalog keeps /AF as an array object: the invoice that replaces the earlier one gives
// that object a new array, and the filespec it keeps must no longer list the old one as a referrer.
TEST(AttachZugferdInvoice, ReplacedEntryOfAnIndirectAfArray)
{
    if (!havePeers())
        GTEST_SKIP() << "a peer is missing";
    // Object 9 is the indirect /AF array, listing the terms file 10 and the old invoice 12. Tree
    // keys are in sorted order, "factur-x.xml" before "terms.txt".
    const std::string fixture = threePages(
        "/AF 9 0 R /Names << /EmbeddedFiles << /Names [(factur-x.xml) 12 0 R (terms.txt) 10 0 R] >> >>",
        {{9, "[10 0 R 12 0 R]"},
         {10, "<< /Type /Filespec /F (terms.txt) /UF (terms.txt) /AFRelationship /Supplement /EF << /F 11 0 R >> >>"},
         {12, "<< /Type /Filespec /F (factur-x.xml) /UF (factur-x.xml) /AFRelationship /Data "
              "/EF << /F 13 0 R >> >>"}},
        {{11, {"<< /Type /EmbeddedFile >>", "Payable in 30 days."}},
         {13, {"<< /Type /EmbeddedFile >>", "<old/>"}}});
    TempFile original;
    original.write(fixture);
    const QpdfCheck fixtureCheck = qpdfCheck(original.path());
    // The fixture is checked on its own first, so a later qpdf complaint can only come from the
    // save.
    ASSERT_TRUE(fixtureCheck.clean()) << fixtureCheck.output;

    const DataFile invoice("new-invoice.xml", "<new/>");
    Pdf pdf;
    ASSERT_TRUE(pdf.open(original.path(), nullptr)) << message();
    ASSERT_TRUE(pdf.attachZugferdInvoice(invoice.wide(), u"invoice.xml", u"", u"1.0", u"BASIC", u"Data")) << message();
    PdfMem& doc = *pdf.document();
    const std::vector<int> af = afNumbers(doc);
    ASSERT_EQ(af.size(), 2u);
    // The terms filespec keeps first place, while the replacing invoice gets a new object, so the
    // second member can no longer be 12.
    EXPECT_EQ(af[0], 10);
    EXPECT_NE(af[1], 12);
    // The lists are exact: listing the whole table again changes nothing.
    const ReferrerLists kept = referrerLists(doc.objects);
    // rebuildReferences recomputes every list from scratch. An unchanged result shows the
    // bookkeeping done during the replacement kept no stale referrer.
    doc.objects.rebuildReferences();
    EXPECT_EQ(kept, referrerLists(doc.objects));

    Saved saved(pdf);
    const QpdfCheck check = qpdfCheck(saved.file.path());
    EXPECT_TRUE(check.clean()) << check.output;
    const auto detached = detachAll(saved.file.path());
    EXPECT_EQ(detached.count("terms.txt"), 1u);
    ASSERT_EQ(detached.count("factur-x.xml"), 1u);
    EXPECT_EQ(detached.at("factur-x.xml"), "<new/>");
    EXPECT_EQ(afNumbers(saved.doc()).size(), 2u);
}

// Accepts only if "user" authenticates as the user password and never grants owner rights. `asked`
// counts calls to accept, so a test can show the callback was not consulted again.
class CountingPassword : public PasswordCallback {
public:
    bool accept(PdfCrypt& handler) override
    {
        ++asked;
        return handler.authenticateUserPassword("user");
    }
    bool ownerRights(PdfCrypt&) override { return false; }
    int asked = 0;
};

// What the file holds before the invoice comes.
enum class Arrives { WithMetadata, WithoutMetadata, WithoutInfoOrMetadata };

struct InvoiceCase {
    const char* name;
    Arrives arrives;
    // Attaches the invoice, whose XML is in `file`.
    std::function<bool(Pdf&, const DataFile& file)> attach;
    std::string stored;   // the name the document holds the XML under
    const char* uri;      // the namespace of the invoice's properties in the packet
    std::string version;  // what the packet gives as the version
    // 0 is a plain full save; Pdf::KeepProducerInfo and Pdf::Incremental select the other save
    // paths the cases cover.
    int saveFlags = 0;
};

// GoogleTest finds this overload by argument-dependent lookup and prints a case by its name
// instead of as raw bytes.
void PrintTo(const InvoiceCase& c, std::ostream* os)
{
    *os << c.name;
}

bool attachFacturX(Pdf& pdf, const DataFile& file)
{
    return pdf.attachZugferdInvoice(file.wide(), u"invoice.xml", u"", u"1.0", u"BASIC", u"Data");
}

// Without a version the invoice is described as ZUGFeRD 1.0, but it is still stored as factur-x.xml.
bool attachUnversioned(Pdf& pdf, const DataFile& file)
{
    return pdf.attachZugferdInvoice(file.wide(), u"invoice.xml", u"", u"", u"BASIC", u"Alternative");
}

// The file argument is ignored. Unlike the file variant, the data variant stores the XML under the
// name it is given, "rechnung.xml".
bool attachUnversionedData(Pdf& pdf, const DataFile&)
{
    return pdf.attachZugferdInvoiceData(kInvoiceXml.data(), static_cast<int>(kInvoiceXml.size()), u"rechnung.xml",
                                        u"", u"", u"EXTENDED", u"Alternative", u"");
}

// The ZUGFeRD 1.0 way: an ordinary attachment of the file under its fixed name, with a level.
bool attachPlainZugferd(Pdf& pdf, const DataFile&)
{
    // Given a level and this fixed name, the file is described in the packet under the ZUGFeRD
    // namespace with version 1.0.
    return pdf.attachFileData(kInvoiceXml.data(), static_cast<int>(kInvoiceXml.size()), u"", u"BASIC",
                              u"ZUGFeRD-invoice.xml");
}

constexpr Arrives kWith = Arrives::WithMetadata;
constexpr Arrives kWithout = Arrives::WithoutMetadata;

// Each case picks the fixture, the attach call and the save flags, then states the stored name,
// namespace and version the packet must report.
const InvoiceCase kInvoiceCases[] = {
    {"FacturX", kWith, attachFacturX, "factur-x.xml", kFacturXUri, "1.0"},
    {"FacturXIntoFileWithoutMetadata", kWithout, attachFacturX, "factur-x.xml", kFacturXUri, "1.0"},
    // No save rebuilds the packet of a file without /Info, nor one that keeps the producer data.
    {"FacturXIntoFileWithoutInfoOrMetadata", Arrives::WithoutInfoOrMetadata, attachFacturX, "factur-x.xml",
     kFacturXUri, "1.0"},
    {"FacturXSavedKeepingProducerInfo", kWithout, attachFacturX, "factur-x.xml", kFacturXUri, "1.0",
     Pdf::KeepProducerInfo},
    {"FacturXIntoFileWithoutMetadataByUpdate", kWithout, attachFacturX, "factur-x.xml", kFacturXUri, "1.0",
     Pdf::Incremental},
    {"NoVersion", kWith, attachUnversioned, "factur-x.xml", kZugferdUri, "1.0"},
    {"NoVersionIntoFileWithoutMetadata", kWithout, attachUnversioned, "factur-x.xml", kZugferdUri, "1.0"},
    {"NoVersionDataIntoFileWithoutMetadata", kWithout, attachUnversionedData, "rechnung.xml", kZugferdUri, "1.0"},
    {"PlainZugferdFile", kWith, attachPlainZugferd, "ZUGFeRD-invoice.xml", kZugferdUri, "1.0"},
    {"PlainZugferdFileIntoFileWithoutMetadata", kWithout, attachPlainZugferd, "ZUGFeRD-invoice.xml", kZugferdUri,
     "1.0"},
};

class InvoiceMetadata : public testing::TestWithParam<InvoiceCase> {};

// The saved file is an electronic invoice: a /Metadata stream in the catalog whose packet claims
// PDF/A-3 and names the file that pdfdetach finds in the document.
TEST_P(InvoiceMetadata, PacketNamesTheFileTheDocumentHolds)
{
    if (!havePeers() || !havePeer("xmllint") || !havePeer("pdfinfo"))
        GTEST_SKIP() << "a peer is missing";
    const InvoiceCase& c = GetParam();
    const DataFile xml("my-invoice-2024.xml", kInvoiceXml);
    Pdf pdf;
    // kWith uses the file with /Metadata and an /Info title of "Attachments"; the others have no
    // packet, and only kWithout has /Info, titled "No packet".
    load(pdf, c.arrives == kWith ? threePages() : threePagesWithoutMetadata(c.arrives == kWithout));
    ASSERT_TRUE(c.attach(pdf, xml)) << message();
    TempFile out;
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, c.saveFlags)) << message();

    const QpdfCheck check = qpdfCheck(out.path());
    EXPECT_TRUE(check.clean()) << check.output;
    const Json dictionary = qpdfMetadataDictionary(out.path());
    // The type is Object only when every link from trailer to metadata stream resolved.
    ASSERT_EQ(dictionary.type, Json::Object) << "the catalog names no metadata stream";
    ASSERT_NE(dictionary.find("/Type"), nullptr);
    EXPECT_EQ(dictionary.find("/Type")->text, "/Metadata");
    ASSERT_NE(dictionary.find("/Subtype"), nullptr);
    EXPECT_EQ(dictionary.find("/Subtype")->text, "/XML");

    const SavedPacket packet(out.path());
    ASSERT_FALSE(packet.text.empty());
    ASSERT_EQ(packet.problems(), "") << packet.text;
    EXPECT_EQ(packet.eval("//@*[local-name()='part']"), "3");
    // This is the PDF/A conformance, "B" whatever invoice level the case passes, even EXTENDED.
    EXPECT_EQ(packet.eval("//@*[local-name()='conformance']"), "B");
    // The title comes from the fixture's /Info; without /Info there is none, and string() of
    // nothing is "".
    const char* title = c.arrives == kWith ? "Attachments" : c.arrives == kWithout ? "No packet" : "";
    EXPECT_EQ(packet.eval("//*[local-name()='title']"), title);
    EXPECT_EQ(packet.property(c.uri, "DocumentFileName"), c.stored);
    EXPECT_EQ(packet.property(c.uri, "DocumentType"), "INVOICE");
    EXPECT_EQ(packet.property(c.uri, "Version"), c.version);
    // The packet declares the namespace its invoice properties use, as a namespaceURI element
    // whose text must be the case's URI.
    EXPECT_EQ(packet.eval(std::string("//*[local-name()='namespaceURI']")), c.uri);

    // pdfdetach must list exactly the one stored file, with no stray second entry.
    EXPECT_EQ(detachList(out.path()), std::vector<std::string>{c.stored});
    const auto detached = detachAll(out.path());
    ASSERT_EQ(detached.count(c.stored), 1u);
    EXPECT_EQ(detached.at(c.stored), kInvoiceXml);
}

// Test names become the case names, which GoogleTest requires to be unique and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Flavours, InvoiceMetadata, testing::ValuesIn(kInvoiceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The packet made for an encrypted file is encrypted as the file says its metadata is, or left in
// clear. (qpdf reads it; poppler and mutool take clear metadata in an AES file for encrypted, even in
// files qpdf makes, so they cannot judge it.)
TEST(InvoiceMetadataEncrypted, PacketMadeForAnEncryptedFileIsReadable)
{
    if (!havePeer("qpdf") || !havePeer("pdfinfo") || !havePeer("xmllint"))
        GTEST_SKIP() << "qpdf, pdfinfo or xmllint missing";
    TempFile plain;
    plain.write(threePagesWithoutMetadata());
    // AES-128 once with encrypted metadata and once with --cleartext-metadata, so both ways the
    // file can declare its metadata are covered.
    for (const char* encrypt : {"user owner 128 --use-aes=y", "user owner 128 --use-aes=y --cleartext-metadata"}) {
        TempFile encrypted;
        const PeerResult made = runPeer("qpdf --encrypt " + std::string(encrypt) + " -- " + plain.path() + " " +
                                        encrypted.path() + " 2>&1");
        // qpdf exits with 3 when it succeeds with warnings, so that code is accepted as well.
        ASSERT_TRUE(made.exitCode == 0 || made.exitCode == 3) << made.output;
        // Each encrypted file is saved both in full and as an incremental update.
        for (const int flags : {0, static_cast<int>(Pdf::Incremental)}) {
            SCOPED_TRACE(std::string(encrypt) + ", flags " + std::to_string(flags));
            CountingPassword password;
            Pdf pdf;
            ASSERT_TRUE(pdf.open(encrypted.path(), &password)) << message();
            ASSERT_TRUE(pdf.attachZugferdInvoiceData(kInvoiceXml.data(), static_cast<int>(kInvoiceXml.size()),
                                                     u"factur-x.xml", u"", u"1.0", u"BASIC", u"Data", u""))
                << message();
            TempFile out, decrypted;
            ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, flags)) << message();
            const PeerResult check = runPeer("qpdf --password=user --check " + out.path() + " 2>&1");
            EXPECT_EQ(check.exitCode, 0) << check.output;
            // Reading the packet from a decrypted copy shows it is well-formed whichever way it
            // was stored.
            const PeerResult decrypt =
                runPeer("qpdf --password=user --decrypt " + out.path() + " " + decrypted.path() + " 2>&1");
            ASSERT_EQ(decrypt.exitCode, 0) << decrypt.output;
            const SavedPacket packet(decrypted.path());
            ASSERT_EQ(packet.problems(), "") << packet.text;
            EXPECT_EQ(packet.property(kFacturXUri, "DocumentFileName"), "factur-x.xml");
        }
    }
}

// Only an invoice makes a packet where there was none: an ordinary attachment leaves a file without
// metadata as it was.
TEST(InvoiceMetadataAbsent, OrdinaryAttachmentAddsNoPacket)
{
    if (!havePeer("qpdf") || !havePeer("pdfinfo"))
        GTEST_SKIP() << "qpdf or pdfinfo missing";
    Pdf pdf;
    load(pdf, threePagesWithoutMetadata());
    // No level and no invoice call: the attachment is added, but no /Metadata stream appears, as
    // both qpdf and pdfinfo confirm.
    ASSERT_TRUE(pdf.attachFileData("x", 1, u"", u"", u"x.txt")) << message();
    TempFile out;
    ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << message();
    EXPECT_TRUE(qpdfCheck(out.path()).clean());
    EXPECT_EQ(qpdfMetadataDictionary(out.path()).type, Json::Null);
    EXPECT_EQ(SavedPacket(out.path()).text, "");
}

// A facade that moves on to another document keeps nothing of the one before, however it moves on.
TEST(FacadeLifecycle, InvoiceStaysWithItsDocument)
{
    if (!havePeer("qpdf") || !havePeer("pdfinfo"))
        GTEST_SKIP() << "qpdf or pdfinfo missing";
    TempFile next;
    next.write(threePages());
    struct Case {
        const char* what;
        std::function<bool(Pdf&)> moveOn;
    };
    // Three ways to replace the document: close then open, open without closing, and loading bytes
    // without closing.
    const std::vector<Case> cases = {
        {"close, then open", [&](Pdf& p) { p.close(); return p.open(next.path(), nullptr); }},
        {"open over it", [&](Pdf& p) { return p.open(next.path(), nullptr); }},
        {"load over it",
         [&](Pdf& p) {
             const std::string bytes = readFileBytes(next.path());
             auto copy = std::make_unique<char[]>(bytes.size());
             std::memcpy(copy.get(), bytes.data(), bytes.size());
             return p.loadFromMemory(std::move(copy), static_cast<int>(bytes.size())) != nullptr;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pdf pdf;
        load(pdf, threePages());
        ASSERT_TRUE(pdf.attachZugferdInvoiceData(kInvoiceXml.data(), static_cast<int>(kInvoiceXml.size()),
                                                 u"factur-x.xml", u"", u"1.0", u"BASIC", u"Data", u""))
            << message();
        ASSERT_TRUE(c.moveOn(pdf)) << message();
        // After moving on, the invoice state is back to its defaults and the new catalog has no
        // /AF.
        EXPECT_EQ(pdf.invoiceData().pdfaPart, 0);
        EXPECT_EQ(pdf.invoiceData().conformanceLevel, u"");
        EXPECT_EQ(pdf.invoiceData().fileName, u"");
        EXPECT_EQ(catalogOf(*pdf.document())->get("/AF"), nullptr);

        TempFile out;
        ASSERT_TRUE(pdf.saveAs(out.path(), nullptr, 0)) << message();
        EXPECT_TRUE(qpdfCheck(out.path()).clean());
        // threePages carries a packet, so one must be saved. The loop checks that none of the
        // earlier invoice's claims reached it.
        const SavedPacket packet(out.path());
        ASSERT_FALSE(packet.text.empty());
        for (const char* claim : {"pdfaid", "DocumentFileName", "factur-x", "pdfaExtension"})
            EXPECT_EQ(packet.text.find(claim), std::string::npos) << claim << " in\n" << packet.text;
    }
}

TEST(FacadeLifecycle, CloseForgetsTheDocumentAndItsPasswordCallback)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf missing";
    TempFile plain, encrypted;
    plain.write(threePages());
    // 128-bit without --use-aes means RC4, which qpdf writes only with --allow-weak-crypto.
    const PeerResult made = runPeer("qpdf --allow-weak-crypto --encrypt user owner 128 -- " + plain.path() + " " +
                                    encrypted.path() + " 2>&1");
    ASSERT_TRUE(made.exitCode == 0 || made.exitCode == 3) << made.output;

    CountingPassword password;
    Pdf pdf;
    ASSERT_TRUE(pdf.open(encrypted.path(), &password)) << message();
    ASSERT_EQ(password.asked, 1);
    ASSERT_TRUE(pdf.attachFileData("x", 1, u"", u"BASIC", u"x.txt")) << message();
    // The message is static, so close must clear it, as the check on lastErrorMessage below shows.
    Pdf::setLastErrorMessage(u"an earlier failure");
    pdf.close();
    EXPECT_EQ(pdf.document(), nullptr);
    EXPECT_EQ(pdf.getNumPages(), 0);
    EXPECT_EQ(pdf.fileName(), u"");
    EXPECT_EQ(pdf.lastErrorCode(), Pdf::NoError);
    EXPECT_FALSE(Pdf::lastErrorMessage().has_value());
    EXPECT_EQ(pdf.invoiceData().pdfaPart, 0);
    EXPECT_EQ(pdf.invoiceData().conformanceLevel, u"");

    // Bytes loaded after the close must not be let in by the callback the closed document came with.
    const std::string bytes = readFileBytes(encrypted.path());
    auto copy = std::make_unique<char[]>(bytes.size());
    std::memcpy(copy.get(), bytes.data(), bytes.size());
    // loadFromMemory takes no callback, so the encrypted bytes are refused; `asked` staying at 1
    // shows close dropped the old callback.
    EXPECT_EQ(pdf.loadFromMemory(std::move(copy), static_cast<int>(bytes.size())), nullptr);
    EXPECT_EQ(pdf.lastErrorCode(), Pdf::PasswordRefused);
    EXPECT_EQ(password.asked, 1);
    EXPECT_EQ(pdf.document(), nullptr);
}

TEST(AttachZugferdData, KeysByNameStaySortedAndReplaceTheirNamesake)
{
    Pdf pdf;
    load(pdf, threePages());
    struct Step {
        std::u16string name;
        std::u16string description;
    };
    // Inserted as b, a, c, a: the keys come out sorted by name, and the second "a.xml" replaces
    // the first, leaving three keys and three /AF members.
    const std::vector<Step> steps = {
        {u"b.xml", u"first b"}, {u"a.xml", u"first a"}, {u"c.xml", u"first c"}, {u"a.xml", u"second a"}};
    for (const Step& s : steps)
        ASSERT_TRUE(pdf.attachZugferdInvoiceData("<x/>", 4, s.name, s.description, u"", u"BASIC", u"Source",
                                                 u"unused"))
            << message();
    const PdfMem& doc = *pdf.document();
    EXPECT_EQ(keys(doc, catalogOf(doc)), (std::vector<std::string>{"a.xml", "b.xml", "c.xml"}));
    EXPECT_EQ(text(fileSpec(doc, catalogOf(doc), "a.xml")->get("/Desc")), "second a");
    EXPECT_EQ(afNumbers(doc).size(), 3u);
    // The data variant reports the XML's own display name.
    EXPECT_EQ(pdf.invoiceData().fileName, u"a.xml");
    EXPECT_EQ(pdf.invoiceData().version, u"");

    // An ordinary attachment numbers every key by position again.
    ASSERT_TRUE(pdf.attachFileData("x", 1, u"", u"BASIC", u"x.txt")) << message();
    EXPECT_EQ(keys(doc, catalogOf(doc)), (std::vector<std::string>{"0000000", "0000001", "0000002", "0000003"}));
    EXPECT_EQ(text(fileSpec(doc, catalogOf(doc), "0000000")->get("/F")), "a.xml");
}

TEST(AttachRelationship, EveryKnownValueIsWrittenAndOthersAreRefused)
{
    const std::vector<std::string> known = {"Source",           "Data",     "Alternative", "Supplement",
                                            "EncryptedPayload", "FormData", "Schema",      "Unspecified"};
    for (const std::string& r : known) {
        SCOPED_TRACE(r);
        Pdf pdf;
        load(pdf, threePages());
        // Page 0 puts the attachment in the catalog's tree, where the lookup below finds it under
        // its own name "x.bin".
        ASSERT_TRUE(pdf.attachZugferdInformationData("x", 1, u"i.xml", u"x.bin", u"", u"", u"", u"BASIC", toWide(r), 0))
            << message();
        const PdfMem& doc = *pdf.document();
        EXPECT_EQ(nameOf(fileSpec(doc, catalogOf(doc), "x.bin")->get("/AFRelationship")), "/" + r);
    }
    // Matching is exact and case-sensitive: lower case, a leading slash, an empty value and two
    // words are all refused.
    for (const std::string r : {"Bogus", "data", "", "/Data", "Data Source"}) {
        SCOPED_TRACE(r);
        Pdf pdf;
        load(pdf, threePages());
        EXPECT_FALSE(pdf.attachZugferdInvoiceData("x", 1, u"i.xml", u"", u"", u"BASIC", toWide(r), u""));
        EXPECT_NE(message().find("Unknown relationship"), std::string::npos) << message();
        // Nothing was made, and the packet reports no invoice.
        EXPECT_EQ(catalogOf(*pdf.document())->get("/Names"), nullptr);
        EXPECT_EQ(pdf.invoiceData().pdfaPart, 0);
        EXPECT_EQ(pdf.invoiceData().conformanceLevel, u"");
    }
}

TEST(AttachErrors, MessagesAndNothingRecordedForAFailure)
{
    // An empty file counts as unreadable and gets the same message as a missing one.
    const DataFile empty("empty.txt", "");
    const DataFile small("small.txt", "abc");
    // 512 units is one more than the 511 the message names as the limit.
    const std::u16string longName(512, u'n');
    struct Case {
        const char* what;
        std::function<bool(Pdf&)> call;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing file", [](Pdf& p) { return p.attachFile(u"/nonexistent/dir/a.txt", u"", u"B", u""); },
         "Failed to read file that is to be attached."},
        {"empty file", [&](Pdf& p) { return p.attachFile(empty.wide(), u"", u"B", u""); },
         "Failed to read file that is to be attached."},
        {"invoice from a missing file",
         [](Pdf& p) { return p.attachZugferdInvoice(u"/nonexistent/i.xml", u"i.xml", u"", u"1.0", u"B", u"Data"); },
         "Failed to read file that is to be attached."},
        {"data without a name", [](Pdf& p) { return p.attachFileData("x", 1, u"", u"B", u""); },
         "No name for file attachment"},
        {"information on page 5 of 3",
         [&](Pdf& p) {
             return p.attachZugferdInformation(small.wide(), u"i.xml", u"s.txt", u"", u"", u"", u"B", u"Data", 5);
         },
         "PDF doesn't have enough pages to add to that page."},
        {"information data on page 4 of 3",
         [](Pdf& p) {
             return p.attachZugferdInformationData("x", 1, u"i.xml", u"s.txt", u"", u"", u"", u"B", u"Data", 4);
         },
         "PDF doesn't have enough pages to add to that page."},
        {"name too long", [&](Pdf& p) { return p.attachFileData("x", 1, u"", u"B", longName); },
         "Name for file attachment is longer than 511 characters"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pdf pdf;
        load(pdf, threePages());
        // The static message is cleared first, so a message left by an earlier case cannot satisfy
        // the check.
        Pdf::setLastErrorMessage(std::nullopt);
        EXPECT_FALSE(c.call(pdf));
        EXPECT_NE(message().find(c.message), std::string::npos) << message();
        EXPECT_EQ(pdf.invoiceData().pdfaPart, 0);
        EXPECT_EQ(catalogOf(*pdf.document())->get("/AF"), nullptr);
    }

    Pdf none;
    // With nothing loaded the call fails, and the only trace is the static message.
    EXPECT_FALSE(none.attachFileData("x", 1, u"", u"B", u"x.txt"));
    EXPECT_NE(message().find("no PDF file loaded"), std::string::npos) << message();
}

TEST(AttachZugferdInformation, PageTwoHoldsItsOwnTree)
{
    if (!havePeer("qpdf"))
        GTEST_SKIP() << "qpdf missing";
    const DataFile file("delivery-note.txt", "3 boxes\n");
    Pdf pdf;
    load(pdf, threePages());
    // Page 2 gets its own tree, keyed by the file's own name rather than a number. The catalog
    // still gets /PageMode /UseAttachments and an /AF listing the filespec, but no /Names.
    ASSERT_TRUE(pdf.attachZugferdInformation(file.wide(), u"invoice.xml", u"", u"", u"the note", u"2.1", u"XRECHNUNG",
                                             u"Supplement", 2))
        << message();
    // invoiceData reports the invoice name passed, "invoice.xml", even though the file attached is
    // the note.
    EXPECT_EQ(pdf.invoiceData().fileName, u"invoice.xml");

    Saved saved(pdf);
    const QpdfCheck check = qpdfCheck(saved.file.path());
    EXPECT_TRUE(check.clean()) << check.output;
    const PdfMem& doc = saved.doc();
    EXPECT_EQ(keys(doc, pageOf(doc, 2)), (std::vector<std::string>{"delivery-note.txt"}));
    EXPECT_TRUE(keys(doc, pageOf(doc, 1)).empty());
    EXPECT_TRUE(keys(doc, pageOf(doc, 3)).empty());
    EXPECT_EQ(catalogOf(doc)->get("/Names"), nullptr);
    EXPECT_EQ(nameOf(catalogOf(doc)->get("/PageMode")), "/UseAttachments");
    const Tok* filespec = fileSpec(doc, pageOf(doc, 2), "delivery-note.txt");
    ASSERT_NE(filespec, nullptr);
    EXPECT_EQ(nameOf(filespec->get("/AFRelationship")), "/Supplement");
    EXPECT_EQ(afNumbers(doc).size(), 1u);
}

// A tree of /Kids: root 10 -> leaf 11 (a, b) and node 12 -> leaf 15 (c), with node 12 also naming the
// root again (a cycle).
std::string treeWithKids()
{
    // Object 12 lists both the root 10 and itself, so any walk of this tree must guard against
    // visiting a node twice; the leaves hold a, b and c.
    const std::map<int, std::string> extra = {
        {9, "<< /EmbeddedFiles 10 0 R >>"},
        {10, "<< /Kids [11 0 R 12 0 R] >>"},
        {11, "<< /Limits [(a) (b)] /Names [(a) 13 0 R (b) 14 0 R] >>"},
        {12, "<< /Limits [(c) (c)] /Kids [15 0 R 10 0 R 12 0 R] >>"},
        {13, "<< /Type /Filespec /F (a) /UF (a) /EF << /F 17 0 R >> >>"},
        {14, "<< /Type /Filespec /F (b) /UF (b) /EF << /F 18 0 R >> >>"},
        {15, "<< /Limits [(c) (c)] /Names [(c) 16 0 R] >>"},
        {16, "<< /Type /Filespec /F (c) /UF (c) /EF << /F 19 0 R >> >>"},
    };
    const std::map<int, std::pair<std::string, std::string>> streams = {
        {17, {"<< /Type /EmbeddedFile >>", "content of a"}},
        {18, {"<< /Type /EmbeddedFile >>", "content of b"}},
        {19, {"<< /Type /EmbeddedFile >>", "content of c"}},
    };
    return threePages("/Names 9 0 R", extra, streams);
}

TEST(NameTreeWithKids, EveryLeafIsKeptAndTheRootHoldsNoKids)
{
    if (!havePeers())
        GTEST_SKIP() << "qpdf, pdfdetach or md5sum missing";
    struct Case {
        const char* what;
        std::function<bool(Pdf&)> call;
        std::vector<std::string> keys;
    };
    // The numbered attachment gives four positional keys; "bb" sorts between "b" and "c";
    // attaching "c" again replaces the leaf's entry, leaving three keys.
    const std::vector<Case> cases = {
        {"numbered", [](Pdf& p) { return p.attachFileData("new", 3, u"", u"", u"d"); },
         {"0000000", "0000001", "0000002", "0000003"}},
        {"by name",
         [](Pdf& p) { return p.attachZugferdInvoiceData("new", 3, u"bb", u"", u"", u"B", u"Data", u""); },
         {"a", "b", "bb", "c"}},
        {"by name, replacing a leaf's key",
         [](Pdf& p) { return p.attachZugferdInvoiceData("new", 3, u"c", u"", u"", u"B", u"Data", u""); },
         {"a", "b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pdf pdf;
        load(pdf, treeWithKids());
        ASSERT_TRUE(c.call(pdf)) << message();
        Saved saved(pdf);
        const QpdfCheck check = qpdfCheck(saved.file.path());
        EXPECT_TRUE(check.clean()) << check.output;
        const PdfMem& doc = saved.doc();
        EXPECT_EQ(keys(doc, catalogOf(doc)), c.keys);
        const Tok* root = filesRoot(doc, catalogOf(doc));
        ASSERT_NE(root, nullptr);
        // After an attach the root is one flat leaf with no /Kids or /Limits. keys() reads only
        // that array, so it must hold the entries of both leaves, none twice despite the cycle.
        EXPECT_EQ(root->get("/Kids"), nullptr);
        EXPECT_EQ(root->get("/Limits"), nullptr);
        const auto detached = detachAll(saved.file.path());
        EXPECT_EQ(detached.size(), c.keys.size());
        // Only the two four-key cases leave "c" with its original content; the replacing case
        // stores "new" under it.
        if (c.keys.size() == 4) {
            EXPECT_EQ(detached.at("a"), "content of a");
            EXPECT_EQ(detached.at("c"), "content of c");
        }
    }
}

TEST(NameTreeWithKids, DirectNamesDictionaryKeepsItsOtherTrees)
{
    Pdf pdf;
    const std::map<int, std::string> dests = {{20, "<< /D [3 0 R /Fit] >>"}, {21, "<< /Names [(intro) 20 0 R] >>"}};
    // /Names is a direct dictionary holding only /Dests, so the attach must add /EmbeddedFiles
    // beside it and keep the reference to 21.
    load(pdf, threePages("/Names << /Dests 21 0 R >>", dests));
    ASSERT_TRUE(pdf.attachFileData("x", 1, u"", u"", u"x.txt")) << message();
    const PdfMem& doc = *pdf.document();
    const Tok* names = deref(doc, catalogOf(doc)->get("/Names"));
    ASSERT_NE(names, nullptr);
    ASSERT_NE(names->get("/Dests"), nullptr);
    EXPECT_EQ(names->get("/Dests")->intValue, 21);
    EXPECT_EQ(keys(doc, catalogOf(doc)), (std::vector<std::string>{"0000000"}));
}

TEST(EmbeddedFiles, StreamNamesTheCryptFilterForEmbeddedFiles)
{
    for (const bool withEff : {true, false}) {
        SCOPED_TRACE(withEff ? "with /EFF" : "without /EFF");
        PdfMem doc;
        doc.security = std::make_unique<FakeCrypt>(4);
        PdfObject* encrypt = doc.newObject();
        encrypt->value->addName("/StmF", "/StdCF");
        if (withEff)
            encrypt->value->addName("/EFF", "/EmbCF");
        doc.encrypt = encrypt->objectNumber;
        EmbeddedFiles files(doc);
        // The embedded stream is looked up as the object right after the returned filespec number.
        const int filespec = files.attach("secret", 6, u"s.txt", u"", 0, 0, 0);
        const auto* stream = static_cast<const StreamDict*>(doc.objects.get(filespec + 1));
        ASSERT_NE(stream, nullptr);
        // With /EFF the stream names its own crypt filter, /EmbCF, with /Crypt first in the filter
        // array. Without it only /FlateDecode is listed, and the stream names no filter of its
        // own.
        if (withEff) {
            const Tok* filters = stream->value->get("/Filter");
            ASSERT_TRUE(filters && filters->kind == TokArray && filters->count() == 2);
            EXPECT_EQ(nameOf(filters->item(0)), "/Crypt");
            EXPECT_EQ(nameOf(filters->item(1)), "/FlateDecode");
            EXPECT_EQ(stream->ownCryptFilterName(), "/EmbCF");
        } else {
            EXPECT_EQ(nameOf(stream->value->get("/Filter")), "/FlateDecode");
            EXPECT_EQ(stream->ownCryptFilterName(), "");
        }
    }
}

TEST(MimeTypes, ExtensionsAndTypes)
{
    struct Case {
        std::u16string name;
        std::u16string extension;
        std::u16string type;
    };
    // The extension is what follows the last dot of the last path part, in lower case: "trailing."
    // and "folder.d/file" give none, and "archive.tar.gz" gives "gz". An unknown extension still
    // gets the unknown type.
    const std::vector<Case> cases = {
        {u"invoice.XML", u"xml", u"application#2Fxml"},
        {u"scan.pdf", u"pdf", u"application#2Fpdf"},
        {u"archive.tar.gz", u"gz", u"application#2Fgzip"},
        {u"README", u"", u"application#2Funknown"},
        {u"trailing.", u"", u"application#2Funknown"},
        {u"folder.d/file", u"", u"application#2Funknown"},
        {u"x.nosuchextension", u"nosuchextension", u"application#2Funknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toNarrow(c.name));
        EXPECT_EQ(fileExtension(c.name), c.extension);
        EXPECT_EQ(mimeTypeForFile(c.name), c.type);
    }

    TempFile table(".types");
    // The table has a type, then extensions separated by blanks, and '#' comments on their own
    // line or trailing. Lookup ignores case ("TS2" is found by "ts2"), the first line wins for a
    // repeated "q", a word inside a comment is no extension, and a missing table gives "".
    table.write("# a comment line\ntext/x-test\t\ttst TS2   # trailing comment\napplication/x-first q\n"
                "application/x-second q\n");
    EXPECT_EQ(mimeTypeFromTable(table.path(), "tst"), "text/x-test");
    EXPECT_EQ(mimeTypeFromTable(table.path(), "ts2"), "text/x-test");
    EXPECT_EQ(mimeTypeFromTable(table.path(), "q"), "application/x-first");
    EXPECT_EQ(mimeTypeFromTable(table.path(), "comment"), "");
    EXPECT_EQ(mimeTypeFromTable("/nonexistent/mime.types", "tst"), "");
}

} // namespace
