// The Office applications as LibreOffice without a display. "Opening" a document renders it to PDF
// in a session folder of the application's own (its output, and a fresh profile when the user's is
// in use, see UserProfile); the add-in
// stand-in then prints that PDF. LibreOffice runs as soffice.bin, a child of ours in its own process
// group: it gets SIGKILL when this process dies, however it dies, each run is bounded in time, and
// its group is emptied after each run, so no LibreOffice process outlives the call that started it.
#include "platform/office/addin.h"
#include "platform/office/office.h"

#include "base/root.h"
#include "base/text.h"
#include "platform/process/leftovers.h"
#include "platform/process/process.h"
#include "platform/process/procscan.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A conversion of a small document takes a second or two; this only stops a LibreOffice that hangs.
constexpr DWORD kRenderTimeoutMs = 90000;
// soffice.bin ends with this code after it has made a new profile and wants to be started again.
constexpr DWORD kRestartCode = 81;

struct ImportFilter {
    const char16_t* extension;
    const char* filter;
};

// Each application opens its own formats, and only through the filter its extension names: left to
// itself LibreOffice loads a damaged file through its plain-text import, and the job would print
// the damaged bytes as text instead of failing.
const std::vector<ImportFilter>& importFilters(OfficeApp app)
{
    static const std::vector<ImportFilter> word{{u".doc", "MS Word 97"}, {u".docx", "MS Word 2007 XML"}};
    static const std::vector<ImportFilter> excel{{u".xls", "MS Excel 97"}, {u".xlsx", "Calc MS Excel 2007 XML"}};
    static const std::vector<ImportFilter> powerPoint{{u".ppt", "MS PowerPoint 97"},
                                                      {u".pptx", "Impress MS PowerPoint 2007 XML"}};
    return app == OfficeApp::Word ? word : app == OfficeApp::Excel ? excel : powerPoint;
}

const char* exportFilter(OfficeApp app)
{
    return app == OfficeApp::Word    ? "writer_pdf_Export"
           : app == OfficeApp::Excel ? "calc_pdf_Export"
                                     : "impress_pdf_Export";
}

// The LibreOffice program behind "soffice" in PATH: soffice.bin beside the file the name resolves
// to (so no launcher stands between us and it), else that file itself. Empty when PATH has none.
std::string findLibreOffice()
{
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "";
    while (true) {
        const size_t colon = dirs.find(':');
        const std::string dir(dirs.substr(0, colon));
        const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "soffice";
        if (::access(candidate.c_str(), X_OK) == 0) {
            std::error_code error;
            const fs::path real = fs::canonical(candidate, error);
            if (!error) {
                const fs::path bin = real.parent_path() / "soffice.bin";
                return ::access(bin.c_str(), X_OK) == 0 ? bin.string() : real.string();
            }
        }
        if (colon == std::string_view::npos)
            return {};
        dirs.remove_prefix(colon + 1);
    }
}

class LibreOfficeApplication;

class RenderedDocument : public OfficeDocument {
public:
    RenderedDocument(fs::path input, const ImportFilter& filter, std::string pdf)
        : input(std::move(input)), filter(filter), pdf(std::move(pdf))
    {
    }
    void afterOpen() override {}
    void close() override { closed = true; }

    const fs::path input;
    const ImportFilter& filter;
    std::string pdf;
    // The same document without bookmarks, made when a command first asks for it.
    std::string pdfWithoutBookmarks;
    bool closed = false;
};

// LibreOffice's user profile. A new one makes LibreOffice ask for a second start (it ends with 81 and
// must be run again), which costs as much as the conversion itself; so each user has one, made on
// first use in the user's machine (the root) and kept. Two conversions must not share a profile: the
// one that holds the lock on it uses it, and one that finds it taken makes a fresh profile in its own
// session folder, which goes with the session. The lock goes with its holder, also when the tool is
// killed.
class UserProfile {
public:
    explicit UserProfile(const fs::path& session)
    {
        const std::string folder = ravenquillRoot() + "/libreoffice";
        if (ensureRavenquillFolder(folder)) {
            lock_ = ::open((folder + "/profile.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (lock_ >= 0 && ::flock(lock_, LOCK_EX | LOCK_NB) == 0) {
                folder_ = fs::path(folder) / "profile";
                return;
            }
        }
        release();
        folder_ = session / "profile";
    }
    ~UserProfile() { release(); }
    UserProfile(const UserProfile&) = delete;
    UserProfile& operator=(const UserProfile&) = delete;

    const fs::path& folder() const { return folder_; }

private:
    void release()
    {
        if (lock_ >= 0)
            ::close(lock_);
        lock_ = -1;
    }

    int lock_ = -1;
    fs::path folder_;
};

class LibreOfficeApplication : public OfficeApplication {
public:
    LibreOfficeApplication(OfficeApp app, std::string program, fs::path session)
        : app_(app), program_(std::move(program)), session_(std::move(session)), profile_(session_)
    {
    }
    ~LibreOfficeApplication() override
    {
        std::error_code error;
        fs::remove_all(session_, error);
    }

    void applyFirstSettings() override {}
    int automationSecurity() const override { return security_; }
    void setAutomationSecurity(int value) override { security_ = value; }
    std::shared_ptr<OfficeDocuments> documents() override;
    std::shared_ptr<CommandBars> commandBars() override
    {
        return makeAddinCommandBars([this](bool bookmarks) { return activePdf(bookmarks); });
    }
    void quit() override { active_.reset(); }

    std::shared_ptr<OfficeDocument> open(const std::u16string& path);

private:
    std::string activePdf(bool bookmarks);
    // Renders the input to PDF in a folder of its own; the file, or empty when LibreOffice could not
    // load the input through `filter`.
    std::string render(const fs::path& input, const ImportFilter& filter, bool bookmarks);
    // Runs soffice.bin once to the end (or to the time limit); the exit code, or -1 when it could not
    // start or did not end in time.
    long runOnce(const std::vector<std::string>& argv) const;

    OfficeApp app_;
    std::string program_;
    fs::path session_;
    UserProfile profile_;
    int security_ = 1;
    std::shared_ptr<RenderedDocument> active_;
};

class LibreOfficeDocuments : public OfficeDocuments {
public:
    explicit LibreOfficeDocuments(LibreOfficeApplication& application) : application_(application) {}
    std::shared_ptr<OfficeDocument> open(const std::u16string& path) override { return application_.open(path); }

private:
    LibreOfficeApplication& application_;
};

std::shared_ptr<OfficeDocuments> LibreOfficeApplication::documents()
{
    return std::make_shared<LibreOfficeDocuments>(*this);
}

long LibreOfficeApplication::runOnce(const std::vector<std::string>& argv) const
{
    // Through a shell that replaces itself with the program, so LibreOffice's chatter stays off our
    // standard output (the tool's outcome goes there) while the process stays our direct child.
    std::vector<std::string> shellArgv{"/bin/sh", "-c", "exec \"$0\" \"$@\" >/dev/null 2>&1"};
    shellArgv.insert(shellArgv.end(), argv.begin(), argv.end());
    ProcessStart start;
    start.detached = true;
    start.parentDeathSignal = SIGKILL;
    // LibreOffice's helpers (gpgconf and the like) leave it and end as orphans: ours to reap at the
    // end of the run, not the machine's reaper's, which may take seconds.
    const AdoptOrphanedProcesses adopt;
    PROCESS_INFORMATION info;
    if (!createProcess(shellArgv, start, &info))
        return -1;
    const ProcessHandle process(info.hProcess);
    const bool ended = waitForProcess(process.get(), kRenderTimeoutMs) == WAIT_OBJECT_0;
    DWORD code = 0;
    const bool known = ended && GetExitCodeProcess(process.get(), &code);
    // Whatever it left in its group goes with it, also when it ended normally.
    terminateProcessGroup(process.get(), 1);
    return known ? long(code) : -1;
}

std::shared_ptr<OfficeDocument> LibreOfficeApplication::open(const std::u16string& path)
{
    const ImportFilter* chosen = nullptr;
    for (const ImportFilter& filter : importFilters(app_)) {
        const std::u16string_view extension(filter.extension);
        if (path.size() >= extension.size()
            && equalsNoCase(std::u16string_view(path).substr(path.size() - extension.size()), extension))
            chosen = &filter;
    }
    if (!chosen)
        return nullptr;
    std::error_code error;
    const fs::path input = fs::absolute(toNarrow(path), error);
    const std::string pdf = render(input, *chosen, true);
    if (pdf.empty())
        return nullptr;
    active_ = std::make_shared<RenderedDocument>(input, *chosen, pdf);
    return active_;
}

std::string LibreOfficeApplication::activePdf(bool bookmarks)
{
    if (!active_ || active_->closed)
        return {};
    if (bookmarks)
        return active_->pdf;
    if (active_->pdfWithoutBookmarks.empty())
        active_->pdfWithoutBookmarks = render(active_->input, active_->filter, false);
    return active_->pdfWithoutBookmarks;
}

std::string LibreOfficeApplication::render(const fs::path& input, const ImportFilter& filter, bool bookmarks)
{
    std::error_code error;
    const fs::path output = session_ / (bookmarks ? "out" : "out-without-bookmarks");
    fs::remove_all(output, error);
    std::string target = "pdf";
    if (!bookmarks)
        target += std::string(":") + exportFilter(app_) + R"(:{"ExportBookmarks":{"type":"boolean","value":"false"}})";
    const std::vector<std::string> argv{program_,
                                        "--headless",
                                        "--norestore",
                                        "--nologo",
                                        "--nodefault",
                                        "--nolockcheck",
                                        "-env:UserInstallation=" + fileUrlFromPath(profile_.folder().string()),
                                        std::string("--infilter=") + filter.filter,
                                        "--convert-to",
                                        target,
                                        "--outdir",
                                        output.string(),
                                        input.string()};
    // A new profile makes LibreOffice ask for a second start (the first use of the user's profile, or
    // a fresh one when it is taken); a third is never needed.
    long code = runOnce(argv);
    if (code == long(kRestartCode))
        code = runOnce(argv);
    if (code == -1)
        throw OfficeComError(RPC_E_DISCONNECTED, "The Office application did not answer");
    // It exits with 0 also when the file could not be loaded; only the PDF shows that it was.
    const fs::path pdf = output / fs::path(input.filename()).replace_extension(".pdf");
    if (!fs::is_regular_file(pdf, error) || fs::file_size(pdf, error) == 0)
        return {};
    return pdf.string();
}

// A session folder is named after the process that made it: "rq-office-<pid>-XXXXXX".
constexpr std::string_view kSessionPrefix = "rq-office-";

// The session folders of tools that were killed before they could remove their own: their process
// is gone. (A folder whose pid now names another process stays until that one is gone too.) Only
// our own folders, never through a link.
void removeAbandonedSessions(const fs::path& temp)
{
    removeAbandonedEntries(temp.string(), [](std::string_view name) {
        const pid_t owner = ownerPidInName(name, kSessionPrefix, '-');
        return owner > 0 && processGone(owner);
    });
}

} // namespace

void removeAbandonedOfficeSessions()
{
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (!error)
        removeAbandonedSessions(temp);
}

HRESULT createOfficeApplication(OfficeApp app, std::unique_ptr<OfficeApplication>& application)
{
    application.reset();
    const std::string program = findLibreOffice();
    if (program.empty())
        return REGDB_E_CLASSNOTREG;
    std::error_code error;
    const fs::path temp = fs::temp_directory_path(error);
    if (error)
        return E_FAIL;
    removeAbandonedSessions(temp);
    std::string pattern = (temp / (std::string(kSessionPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
        return E_FAIL;
    application = std::make_unique<LibreOfficeApplication>(app, program, pattern);
    return S_OK;
}
