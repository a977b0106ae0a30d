/*
 * Prints an Office document through COM automation. printOfficeDocument checks that the file
 * exists, creates the application through the given factory, switches macros off after saving the
 * earlier security setting, and opens the document. It then hands over to printOpenDocument. That
 * step writes the add-in's control values into the printer key, runs the add-in's menu command
 * through runOfficeAddinCommand and reads back any error text the add-in left. An OfficeCleanup
 * object, made as soon as the application exists, undoes the setup whenever the function leaves,
 * including by exception. Each failure logs a text with the thread's last error cleared and
 * returns false.
 */
#include "pagereel/officeprint.h"

#include "base/diag.h"
#include "base/text.h"
#include "base/winerror.h"
#include "pagereel/regvalue.h"
#include "platform/process/fileops.h"
#include "printjob/utilities.h"


namespace {

// Set before the document opens, so the file's macros cannot run while it prints; OfficeCleanup
// puts the earlier setting back.
constexpr int kMacrosForcedOff = 3; // msoAutomationSecurityForceDisable

// Any value other than Excel or Word is named PowerPoint.
const char* appName(OfficeApp app)
{
    return app == OfficeApp::Excel ? "Excel" : app == OfficeApp::Word ? "Word" : "PowerPoint";
}

// Our messages carry no stale system text: the thread's last error is cleared before each.
void logOffice(int line, const std::u16string& message)
{
    setLastError(0);
    logError(__FILE__, line, message);
}

// Excel shows the code in upper-case hex and Word in lower-case hex, so 0x80040154 becomes
// "80040154" for both; PowerPoint's text carries no code.
std::u16string createFailedText(OfficeApp app, HRESULT hr)
{
    switch (app) {
    case OfficeApp::Excel:
        return formatWString("Could not create Excel object. COM error %X\n", unsigned(hr));
    case OfficeApp::Word:
        return formatWString("Could not create Word object. COM error %x\n", unsigned(hr));
    case OfficeApp::PowerPoint:
        break;
    }
    return u"Could not create PowerPoint object\n";
}

// The HRESULT is printed as a signed decimal, so a failure code such as 0x80004005 appears as
// -2147467259.
std::u16string setUpFailedText(OfficeApp app, const OfficeComError& error)
{
    const char* name = app == OfficeApp::Excel ? "excel" : app == OfficeApp::Word ? "word" : "PowerPoint";
    return formatWString("Com error setting up %s object : %d. %s", name, int(error.hr()), error.what());
}

std::u16string openFailedText(OfficeApp app, const OfficeComError& error)
{
    switch (app) {
    case OfficeApp::Excel:
        return formatWString("Com error calling excel to open file: %x. %s", unsigned(error.hr()), error.what());
    case OfficeApp::Word:
        return formatWString("Com error calling word to open file: %X. %s", unsigned(error.hr()), error.what());
    case OfficeApp::PowerPoint:
        break;
    }
    return formatWString("Com error calling PowerPoint to open file: %d. %s", int(error.hr()), error.what());
}

std::u16string printoutFailedText(OfficeApp app, const OfficeComError& error)
{
    return formatWString("%s printout COM error: %d. %s", app == OfficeApp::Excel ? "Excel" : "Word", int(error.hr()),
                         error.what());
}

// The operation's clean-up, on every return once the application exists: security back as it was,
// the document closed where still held, the application quit. Its failures go only to the debugger
// output and never fail the job.
class OfficeCleanup {
public:
    // Holds only a reference, so the application must outlive the cleanup; printOfficeDocument
    // declares the application first, which destroys it last.
    OfficeCleanup(OfficeApp app, OfficeApplication& application) : app_(app), application_(application) {}
    OfficeCleanup(const OfficeCleanup&) = delete;
    OfficeCleanup& operator=(const OfficeCleanup&) = delete;
    ~OfficeCleanup()
    {
        // -1 means the security setting was never read, so there is nothing to put back; it is set
        // only once automationSecurity() has returned.
        if (savedSecurity != -1)
            attempt([&] { application_.setAutomationSecurity(savedSecurity); },
                    app_ == OfficeApp::Excel ? "Com error restoring Excel automation security\n"
                                             : "Com error restoring Word automation security\n");
        // Still held only for PowerPoint, or when a failure came before printOpenDocument; Word
        // and Excel drop it after afterOpen, so it is not closed here.
        if (document)
            attempt([&] { document->close(); },
                    app_ == OfficeApp::PowerPoint ? "Com error closing PowerPoint presentation\n"
                                                  : "Com error closing Word document\n");
        // The reference goes before the application quits; quitting is attempted in every case.
        document.reset();
        attempt([&] { application_.quit(); },
                app_ == OfficeApp::Excel ? "Com error closing Excel\n" : "Com error closing Word\n");
    }

    int savedSecurity = -1;
    std::shared_ptr<OfficeDocument> document;

private:
    // Swallows every exception, so a failing step cannot escape the destructor (which would end
    // the program) and the later steps still run.
    template <class Step>
    static void attempt(Step step, const char* failure) noexcept
    {
        try {
            step();
        } catch (...) {
            outputDebugString(failure);
        }
    }

    OfficeApp app_;
    OfficeApplication& application_;
};

// "OfficePrintError" as the add-in left it; empty when absent or unreadable.
std::u16string addinError(PrinterSettings& settings)
{
    // A key that cannot be opened and a value that is absent or not a string both give an empty
    // text, which the caller reads as success.
    const UserRegistryKey key = openPrinterKey(settings, KEY_READ);
    return key ? readRegistryString(key.key(), u"OfficePrintError").value_or(u"") : std::u16string();
}

// The steps after the document is open: the add-in's values, its command, its answer.
bool printOpenDocument(OfficeApp app, const OfficeJob& job, OfficeApplication& application, OfficeCleanup& cleanup)
{
    // Deleted first, so an error left by an earlier job is never read as this job's answer further
    // down.
    PrinterSettings settings(job.printerName);
    settings.deleteValue(u"OfficePrintError");
    // Declared after `settings`, so it is destroyed first and its deletions run while the settings
    // still exist, including on the early returns below.
    RegistryValueRestorer values(settings);
    // For Word and Excel, afterOpen runs and the reference is dropped so the cleanup does not
    // close the document; PowerPoint keeps it for the cleanup to close.
    if (app != OfficeApp::PowerPoint) {
        cleanup.document->afterOpen();
        cleanup.document.reset();
    }
    values.set(u"OfficePrintGui", 0);
    // Links and bookmarks are passed to Word and PowerPoint only; the option ints go in unchanged,
    // so 1 is written as 1 and 0 as 0.
    if (app != OfficeApp::Excel) {
        values.set(u"OfficePrintLinks", DWORD(job.links));
        values.set(u"OfficePrintBookmarks", DWORD(job.bookmarks));
    }
    const std::shared_ptr<CommandBars> bars = application.commandBars();
    if (!bars) {
        // Nothing was printed: a job that ended here without a text would be taken for a success.
        logOffice(__LINE__, formatWString("%s has no command bars, so the Ravenquill add-in cannot print [%s]",
                                          appName(app), toNarrow(job.input).c_str()));
        return false;
    }
    const bool ran = runOfficeAddinCommand(settings, *bars, job.printerName);
    // The values go before the add-in's answer is read; a throw from the command still removes
    // them through the destructor.
    values.restore();
    if (!ran) {
        logOffice(__LINE__, formatWString("The Ravenquill add-in offers no print command for [%s]",
                                          toNarrow(job.printerName).c_str()));
        return false;
    }
    // An empty text means the add-in reported nothing, which counts as printed.
    const std::u16string failure = addinError(settings);
    if (failure.empty())
        return true;
    logOffice(__LINE__, failure);
    return false;
}

} // namespace

// Each call records the name once, so restore() deletes every value this object wrote.
void RegistryValueRestorer::set(const char16_t* name, DWORD number)
{
    settings_.setDword(name, number);
    names_.emplace_back(name);
}

// Clearing the list makes the destructor's later call do nothing after an explicit restore().
void RegistryValueRestorer::restore()
{
    for (const std::u16string& name : names_)
        settings_.deleteValue(name.c_str());
    names_.clear();
}

bool runOfficeAddinCommand(PrinterSettings& settings, CommandBars& commandBars, std::u16string_view printerName)
{
    // Bar, bar controls, then the first control as the menu; any missing link returns false before
    // "office_bypassSavePdf" is touched.
    const std::shared_ptr<CommandBar> bar = commandBars.item(u"Ravenquill");
    const std::shared_ptr<CommandBarControls> barControls = bar ? bar->controls() : nullptr;
    const std::shared_ptr<CommandBarControl> menu = barControls ? barControls->item(1) : nullptr;
    if (!menu)
        return false;

    // The earlier value, 0 when absent; PutBack writes it back on every exit from here, including
    // an exception from execute().
    const DWORD bypassBefore = readPrinterDword(settings, u"office_bypassSavePdf").value_or(0);
    settings.setDword(u"office_bypassSavePdf", 1);
    struct PutBack {
        PrinterSettings& settings;
        DWORD value;
        ~PutBack() { settings.setDword(u"office_bypassSavePdf", value); }
    } putBack{settings, bypassBefore};

    // Every popup whose caption matches runs its first control, so two popups captioned with the
    // same printer both print.
    bool ran = false;
    const std::shared_ptr<CommandBarControls> menuControls = menu->controls();
    // The count is read anew each time: a command may change the menu.
    for (int i = 1; menuControls && i <= menuControls->count(); ++i) {
        const std::shared_ptr<CommandBarControl> control = menuControls->item(i);
        if (!control || control->type() != msoControlPopup || !equalsNoCase(control->caption(), printerName))
            continue;
        const std::shared_ptr<CommandBarControls> popupControls = control->controls();
        if (const std::shared_ptr<CommandBarControl> command = popupControls ? popupControls->item(1) : nullptr) {
            command->execute();
            ran = true;
        }
    }
    // barControls is non-null here, because the menu was taken from it.
    if (!ran) {
        if (const std::shared_ptr<CommandBarControl> fallback = barControls->item(2)) {
            fallback->execute();
            ran = true;
        }
    }
    return ran;
}

bool printOfficeDocument(OfficeApp app, const OfficeJob& job, const OfficeFactory& create)
{
    // Checked before the application is created, so a missing file never starts it.
    if (GetFileAttributesW(job.input.c_str()) == INVALID_FILE_ATTRIBUTES) {
        logError(__FILE__, __LINE__, u"File does not exist [" + job.input + u"]\n");
        return false;
    }
    std::unique_ptr<OfficeApplication> application;
    // The factory fills `application`; a success code with no object is logged as E_NOINTERFACE.
    const HRESULT created = create(app, application);
    if (FAILED(created) || !application) {
        logOffice(__LINE__, createFailedText(app, FAILED(created) ? created : E_NOINTERFACE));
        return false;
    }
    // Made straight after the application exists, so every later return closes and quits it.
    OfficeCleanup cleanup(app, *application);
    try {
        application->applyFirstSettings();
        // Saved before the change, so if setAutomationSecurity throws, the cleanup still restores
        // the earlier value.
        cleanup.savedSecurity = application->automationSecurity();
        application->setAutomationSecurity(kMacrosForcedOff);
    } catch (const OfficeComError& error) {
        logOffice(__LINE__, setUpFailedText(app, error));
        return false;
    }
    try {
        // A null documents collection leaves the document empty, which the check below reports as
        // "could not open".
        if (const std::shared_ptr<OfficeDocuments> documents = application->documents())
            cleanup.document = documents->open(job.input);
    } catch (const OfficeComError& error) {
        logOffice(__LINE__, openFailedText(app, error));
        return false;
    }
    if (!cleanup.document) {
        logOffice(__LINE__, formatWString("%s could not open [%s]\n", appName(app), toNarrow(job.input).c_str()));
        return false;
    }
    // A COM error is logged with its code; any other exception gets a generic text; both return
    // false.
    try {
        return printOpenDocument(app, job, *application, cleanup);
    } catch (const OfficeComError& error) {
        logOffice(__LINE__, printoutFailedText(app, error));
    } catch (...) {
        logOffice(__LINE__, formatWString("Exception in print%s", appName(app)));
    }
    return false;
}
