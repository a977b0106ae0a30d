// The machine's printers for a caller the server acts for. A caller's per-user state, its
// registry's machine part included, lies under its own home (base/caller.h), and the print jobs of
// its conversions run as the caller, in that state: so that they find the printers of the machine
// that serves them, the printers and the driver folder's files the caller's state lacks are copied
// into it. Nothing the caller already has is touched.
#include "platform/spooler/printertable.h"
#include "platform/spooler/spooler.h"

#include "base/caller.h"
#include "base/files.h"
#include "base/root.h"
#include "base/text.h"
#include "base/winerror.h"

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// A driver folder's files are small (a configuration file, the viewer's link); anything larger is
// not ours to copy.
constexpr off_t kLargestDriverFile = 1 << 20;

struct DriverFile {
    std::string relative;
    bool link = false;
    std::string content; // the link's target, or the file's bytes
};

std::string driverFolder() { return ravenquillRoot() + "/spool/drivers/w32x86"; }

// The folder's links and regular files, below it; never following a link.
void listDriverFiles(const std::string& folder, const std::string& relative, int depth, std::vector<DriverFile>& out)
{
    if (depth > 4)
        return;
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFd < 0)
        return;
    DIR* dir = fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        struct stat info {};
        if (fstatat(dirFd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        const std::string path = folder + "/" + name;
        const std::string rel = relative.empty() ? name : relative + "/" + name;
        if (S_ISDIR(info.st_mode)) {
            listDriverFiles(path, rel, depth + 1, out);
        } else if (S_ISLNK(info.st_mode)) {
            std::string target(size_t(PATH_MAX), '\0');
            const ssize_t n = readlinkat(dirFd, entry->d_name, target.data(), target.size());
            if (n > 0 && size_t(n) < target.size()) {
                target.resize(size_t(n));
                out.push_back({rel, true, target});
            }
        } else if (S_ISREG(info.st_mode) && info.st_size <= kLargestDriverFile) {
            int size = 0;
            if (auto bytes = readWholeFile(path, size))
                out.push_back({rel, false, std::string(bytes.get(), size_t(size))});
            else if (info.st_size == 0)
                out.push_back({rel, false, std::string()});
        }
    }
    closedir(dir);
}

} // namespace

bool shareMachinePrintersWithCaller()
{
    if (!actingForOtherAccount())
        return true;
    std::vector<PrinterRecord> printers;
    std::vector<DriverFile> files;
    {
        ActAsProcess machine;
        printers = installedPrinters();
        listDriverFiles(driverFolder(), "", 0, files);
    }
    bool ok = true;
    for (const PrinterRecord& record : printers) {
        if (findPrinter(record.name))
            continue;
        PrinterDefinition printer;
        printer.name = record.name;
        printer.driverName = record.driverName;
        printer.port = record.port;
        printer.paperWidthMm = record.paperWidthMm > 0 ? int(record.paperWidthMm) : printer.paperWidthMm;
        printer.paperHeightMm = record.paperHeightMm > 0 ? int(record.paperHeightMm) : printer.paperHeightMm;
        printer.driverProgram = toNarrow(record.driverProgram);
        if (!addPrinter(printer) && getLastError() != uint32_t(ERROR_PRINTER_ALREADY_EXISTS))
            ok = false;
    }
    const std::string folder = driverFolder();
    for (const DriverFile& file : files) {
        const std::string path = folder + "/" + file.relative;
        struct stat info {};
        if (lstat(path.c_str(), &info) == 0)
            continue;
        const size_t slash = path.rfind('/');
        if (!ensureRavenquillFolder(path.substr(0, slash))) {
            ok = false;
            continue;
        }
        const bool made = file.link ? symlink(file.content.c_str(), path.c_str()) == 0 || errno == EEXIST
                                    : writeFileAtomically(path, file.content.data(), file.content.size());
        ok = ok && made;
    }
    if (!ok && getLastError() == 0)
        setLastError(winerr::AccessDenied);
    return ok;
}
