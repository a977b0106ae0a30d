// The Office route against a model of our own: what reaches the application and the add-in's bar, in
// which order, the printer-key values around the add-in's command, the clean-up on every way out,
// and the message each failure leaves.
#include "pagereel/officeprint.h"

#include "base/text.h"
#include "printjob/printmachine.h"
#include "printjob/utilities.h"

#include <gtest/gtest.h>
#include <algorithm>
#include <map>

namespace {

// The job's printer name, also used as the caption of the popup that should match it.
const std::u16string kPrinter(kProductPrinterName);
using Log = std::vector<std::string>;

// Throws at the named step ("settings", "open", "quit"...) when the model is told to.
struct Knobs {
    // Name of the step that throws. An empty name matches no logged step, so nothing throws.
    std::string throwAt;
    bool throwOther = false; // a std::runtime_error in place of a COM error
    bool noDocument = false;
    bool noBars = false;
};

// Logs the step before it may throw, so a failing step still shows in the log, as the "afterOpen"
// and "quit" rows of the clean-up test expect.
void step(Log& log, const Knobs& knobs, const std::string& name)
{
    log.push_back(name);
    if (knobs.throwAt != name)
        return;
    if (knobs.throwOther)
        throw std::runtime_error("not a COM error");
    throw OfficeComError(E_FAIL, "boom");
}

// A document that logs each call made on it. "close" appears only when the route closes the
// document at clean-up.
class FakeDocument : public OfficeDocument {
public:
    FakeDocument(Log& log, const Knobs& knobs) : log_(log), knobs_(knobs) {}
    void afterOpen() override { step(log_, knobs_, "afterOpen"); }
    void close() override { step(log_, knobs_, "close"); }

private:
    Log& log_;
    const Knobs& knobs_;
};

// Acts as both the application and its document collection, so a document open is logged like any
// other step.
class FakeApplication : public OfficeApplication, public OfficeDocuments {
public:
    FakeApplication(Log& log, const Knobs& knobs, std::shared_ptr<CommandBars> bars)
        : log_(log), knobs_(knobs), bars_(std::move(bars))
    {
    }
    void applyFirstSettings() override { step(log_, knobs_, "settings"); }
    int automationSecurity() const override { return security_; }
    void setAutomationSecurity(int value) override
    {
        step(log_, knobs_, "security=" + std::to_string(value));
        security_ = value;
    }
    // Returns this through an aliasing shared_ptr with an empty owner, so dropping the result
    // never deletes the application.
    std::shared_ptr<OfficeDocuments> documents() override { return {std::shared_ptr<OfficeDocuments>{}, this}; }
    std::shared_ptr<OfficeDocument> open(const std::u16string&) override
    {
        step(log_, knobs_, "open");
        // With noDocument set, open returns null, and the route reports that it could not open the
        // file.
        return knobs_.noDocument ? nullptr : std::make_shared<FakeDocument>(log_, knobs_);
    }
    // With noBars set, the route finds no command bars at all.
    std::shared_ptr<CommandBars> commandBars() override { return knobs_.noBars ? nullptr : bars_; }
    void quit() override { step(log_, knobs_, "quit"); }

private:
    Log& log_;
    const Knobs& knobs_;
    std::shared_ptr<CommandBars> bars_;
    // The value the route saves before it writes 3 and puts back afterwards, logged as
    // "security=2" at clean-up.
    int security_ = 2;
};

// Each test drives printOfficeDocument through a factory that builds a FakeApplication sharing
// log_ and knobs_. log_ records every step in order, and seen_ records the printer-key values the
// add-in's command found.
class OfficeRoute : public PrintMachine {
protected:
    void SetUp() override
    {
        PrintMachine::SetUp();
        // Runs before the test so message() reads no error left from earlier. Succeeding rows
        // expect an empty message.
        debugLog("%s", "");
        input_ = path("Report.docx");
        writeText(input_, "document");
    }

    // A command that notes itself in the log, with what the add-in sees of the printer key then.
    std::shared_ptr<ActionControl> command(const std::string& name, std::function<void()> extra = {})
    {
        // The command logs its run first and then samples the key. The sample is taken before
        // extra runs, so a value extra writes is not in seen_.
        return std::make_shared<ActionControl>(u"Print", 1, [this, name, extra] {
            log_.push_back("run " + name);
            // Only DWORDs present in the key are recorded, so a value the route leaves unset
            // (Excel's bookmarks) has no entry in seen_.
            for (const char16_t* value : {u"OfficePrintGui", u"OfficePrintLinks", u"OfficePrintBookmarks",
                                          u"office_bypassSavePdf"})
                if (const std::optional<DWORD> number = userDword(kProductKeyPath, value))
                    seen_[toNarrow(value)] = int(*number);
            // Always recorded, as 0 or 1, so a row can check that the stale error text was cleared
            // before the command ran.
            seen_["OfficePrintError present"] = userString(kProductKeyPath, u"OfficePrintError").has_value();
            if (extra)
                extra();
        });
    }
    // A popup whose first and only child is a command logging "run <name>".
    std::shared_ptr<ActionControl> popup(const std::u16string& caption, const std::string& name)
    {
        auto control = std::make_shared<ActionControl>(caption, msoControlPopup);
        control->children().add(command(name));
        return control;
    }
    // The usual bar: a menu of popups and the bar's fall-back control.
    std::shared_ptr<ListBars> bars(std::vector<std::shared_ptr<CommandBarControl>> menuControls, bool fallback = true)
    {
        // The menu goes first on the bar and the fall-back command second. The route falls back to
        // the bar's second control when no popup caption matches.
        auto menu = std::make_shared<ActionControl>(u"Ravenquill", msoControlPopup);
        for (auto& control : menuControls)
            menu->children().add(control);
        auto bar = std::make_shared<ListBar>();
        bar->list().add(menu);
        if (fallback)
            bar->list().add(command("fallback"));
        auto all = std::make_shared<ListBars>();
        all->add(u"Ravenquill", bar);
        return all;
    }

    // Missing input and printer are filled from the fixture. Rows that leave the job empty get the
    // test document and the product printer.
    bool print(OfficeApp app, std::shared_ptr<CommandBars> commandBars, OfficeJob job = {})
    {
        if (job.input.empty())
            job.input = toWide(input_);
        if (job.printerName.empty())
            job.printerName = kPrinter;
        // The factory ignores the app it is passed and always succeeds with S_OK.
        return printOfficeDocument(app, job, [&](OfficeApp, std::unique_ptr<OfficeApplication>& application) {
            application = std::make_unique<FakeApplication>(log_, knobs_, commandBars);
            return S_OK;
        });
    }

    // The message of the last-error text: between its "Error: <file> line <n> - " and the line feed
    // the logger ends every line with.
    static std::string message()
    {
        std::string text = lastErrorTextCopy();
        // Only one trailing line feed is removed. A message whose own text ends in a line feed
        // keeps it, as the expected "could not open [...]\n" texts show.
        const size_t dash = text.find(" - ");
        if (dash == std::string::npos)
            return text;
        text = text.substr(dash + 3);
        if (text.ends_with('\n'))
            text.pop_back();
        return text;
    }

    std::string input_;
    Log log_;
    Knobs knobs_;
    std::map<std::string, int> seen_;
};

TEST_F(OfficeRoute, TheAddinMenuWalk)
{
    // Builds controls whose command logs "run wrong", so any control the walk should skip would
    // show up in the runs.
    const auto other = [this](const std::u16string& caption, int type) {
        auto control = std::make_shared<ActionControl>(caption, type);
        control->children().add(command("wrong"));
        return control;
    };
    struct Row {
        const char* name;
        std::vector<std::shared_ptr<CommandBarControl>> menu;
        bool fallback;
        Log runs;
    };
    // Captions match without regard to case. A non-popup control with a matching caption is
    // skipped. Each matching popup runs its first command, and the fall-back runs only when no
    // popup matches.
    const std::vector<Row> rows{
        {"caption matched without regard to case",
         {other(u"Office Laser", msoControlPopup), popup(u"hollowel RAVENQUILL", "match")}, true, {"run match"}},
        {"every matching popup runs its first command",
         {popup(kPrinter, "first"), other(kPrinter, 1), popup(kPrinter, "second")}, true, {"run first", "run second"}},
        {"no caption matches: the bar's second control", {other(u"Office Laser", msoControlPopup)}, true,
         {"run fallback"}},
        {"an empty menu: the bar's second control", {}, true, {"run fallback"}},
    };
    for (const Row& row : rows) {
        log_.clear();
        EXPECT_TRUE(print(OfficeApp::Word, bars(row.menu, row.fallback))) << row.name << ": " << message();
        Log runs;
        // Only the "run ..." entries matter here. The set-up and clean-up steps are filtered out.
        for (const std::string& entry : log_)
            if (entry.starts_with("run "))
                runs.push_back(entry);
        EXPECT_EQ(runs, row.runs) << row.name;
    }
}

TEST_F(OfficeRoute, NoBarOrNoCommandIsAFailureWithAMessage)
{
    // Bars that exist but offer no command: one named Ravenquill with no controls, and one under
    // another name.
    auto noMenu = std::make_shared<ListBars>();
    noMenu->add(u"Ravenquill", std::make_shared<ListBar>());
    auto otherBar = std::make_shared<ListBars>();
    otherBar->add(u"Standard", std::make_shared<ListBar>());
    const std::string noCommand = "The Ravenquill add-in offers no print command for [Hollowel Ravenquill]";
    struct Row {
        const char* name;
        std::shared_ptr<CommandBars> bars;
        bool noBars;
        std::string message;
    };
    const std::vector<Row> rows{
        {"no command bars at all", nullptr, true,
         "Word has no command bars, so the Ravenquill add-in cannot print [" + input_ + "]"},
        {"no Ravenquill bar", otherBar, false, noCommand},
        {"a bar without its menu", noMenu, false, noCommand},
        {"no matching popup and no second control", bars({popup(u"Office Laser", "wrong")}, false), false, noCommand},
    };
    // The same fixture serves every row, so the knob and the error text are reset for each row.
    for (const Row& row : rows) {
        debugLog("%s", "");
        knobs_.noBars = row.noBars;
        EXPECT_FALSE(print(OfficeApp::Word, row.bars)) << row.name;
        EXPECT_EQ(message(), row.message) << row.name;
        // Even a failed walk must leave the interface value absent afterwards.
        EXPECT_FALSE(userDword(kProductKeyPath, u"OfficePrintGui")) << row.name;
        // The application is quit on each of these failures.
        EXPECT_EQ(log_.back(), "quit") << row.name;
    }
}

TEST_F(OfficeRoute, PrinterKeyValuesDuringAndAfterTheCommand)
{
    struct Row {
        const char* name;
        OfficeApp app;
        std::optional<DWORD> bypassBefore;
        std::map<std::string, int> seen;
        std::optional<DWORD> linksAfter; // OfficePrintLinks held 7 before the run
        DWORD bypassAfter;
    };
    const std::vector<Row> rows{
        {"Word, bypass absent before", OfficeApp::Word, std::nullopt,
         {{"OfficePrintGui", 0}, {"OfficePrintLinks", 0}, {"OfficePrintBookmarks", 1}, {"office_bypassSavePdf", 1},
          {"OfficePrintError present", 0}},
         std::nullopt, 0},
        {"PowerPoint, bypass 5 before", OfficeApp::PowerPoint, 5,
         {{"OfficePrintGui", 0}, {"OfficePrintLinks", 0}, {"OfficePrintBookmarks", 1}, {"office_bypassSavePdf", 1},
          {"OfficePrintError present", 0}},
         std::nullopt, 5},
        {"Excel sets the interface value alone", OfficeApp::Excel, std::nullopt,
         {{"OfficePrintGui", 0}, {"OfficePrintLinks", 7}, {"office_bypassSavePdf", 1}, {"OfficePrintError present", 0}},
         7, 0},
    };
    // Each row starts with OfficePrintLinks at 7, a stale error text, and office_bypassSavePdf
    // either absent or at the row's value.
    for (const Row& row : rows) {
        seen_.clear();
        setUserDword(kProductKeyPath, u"OfficePrintLinks", 7);
        setUserString(kProductKeyPath, u"OfficePrintError", u"from an earlier job");
        UserRegistryKey key = openUserRegistryKey(KEY_SET_VALUE, kProductKeyPath);
        RegDeleteValueW(key.key(), u"office_bypassSavePdf");
        if (row.bypassBefore)
            setUserDword(kProductKeyPath, u"office_bypassSavePdf", *row.bypassBefore);
        OfficeJob job;
        // job.links = 0 is the value Word and PowerPoint show in OfficePrintLinks while the
        // command runs. Excel leaves the 7 in place.
        job.links = 0;
        EXPECT_TRUE(print(row.app, bars({popup(kPrinter, "match")}), job)) << row.name << ": " << message();
        EXPECT_EQ(seen_, row.seen) << row.name;
        // Afterwards the route removes the interface and bookmarks values. It puts the bypass
        // value back as it was before, with an absent value written back as 0.
        EXPECT_FALSE(userDword(kProductKeyPath, u"OfficePrintGui")) << row.name;
        EXPECT_FALSE(userDword(kProductKeyPath, u"OfficePrintBookmarks")) << row.name;
        EXPECT_EQ(userDword(kProductKeyPath, u"OfficePrintLinks"), row.linksAfter) << row.name;
        EXPECT_EQ(userDword(kProductKeyPath, u"office_bypassSavePdf"), row.bypassAfter) << row.name;
        EXPECT_FALSE(userString(kProductKeyPath, u"OfficePrintError")) << row.name;
    }
}

TEST_F(OfficeRoute, TheAddinsFailureTextFailsTheJob)
{
    // The popup has no command of its own, so the bar's second control runs. That control writes
    // OfficePrintError while running, and the route turns the text into a failure with it as the
    // message.
    auto failing = std::make_shared<ActionControl>(u"Ravenquill", msoControlPopup);
    auto bar = std::make_shared<ListBar>();
    bar->list().add(failing);
    bar->list().add(command("fallback", [] { setUserString(kProductKeyPath, u"OfficePrintError", u"failed"); }));
    auto all = std::make_shared<ListBars>();
    all->add(u"Ravenquill", bar);
    EXPECT_FALSE(print(OfficeApp::PowerPoint, all));
    EXPECT_EQ(message(), "failed");
}

TEST_F(OfficeRoute, CleanUpOnEveryWayOut)
{
    // Steps common to every row: first settings, then automation security raised to 3, then the
    // open.
    const Log setUp{"settings", "security=3", "open"};
    enum Throw { None, ComError, Other };
    struct Row {
        const char* name;
        OfficeApp app;
        Knobs knobs;
        Throw command;
        bool result;
        std::string message;
        // Word and Excel call afterOpen and then let the document go without close. PowerPoint
        // skips afterOpen and closes the presentation at clean-up. Security goes back to 2 before
        // close and quit whenever the set-up got past settings.
        Log tail; // the log after set-up and open
    };
    const std::vector<Row> rows{
        {"Word succeeds: the document was let go after its first call", OfficeApp::Word, {}, None, true, "",
         {"afterOpen", "run match", "security=2", "quit"}},
        {"Excel succeeds", OfficeApp::Excel, {}, None, true, "", {"afterOpen", "run match", "security=2", "quit"}},
        {"PowerPoint keeps its presentation open until the clean-up", OfficeApp::PowerPoint, {}, None, true, "",
         {"run match", "security=2", "close", "quit"}},
        {"a COM error in the command", OfficeApp::Word, {}, ComError, false,
         "Word printout COM error: -2147467259. boom", {"afterOpen", "run match", "security=2", "quit"}},
        {"Excel's COM error in the command", OfficeApp::Excel, {}, ComError, false,
         "Excel printout COM error: -2147467259. boom", {"afterOpen", "run match", "security=2", "quit"}},
        {"another exception in the command", OfficeApp::PowerPoint, {}, Other, false, "Exception in printPowerPoint",
         {"run match", "security=2", "close", "quit"}},
        {"a COM error in the first call on the document: it is still held", OfficeApp::Word, {"afterOpen"}, None,
         false, "Word printout COM error: -2147467259. boom", {"afterOpen", "security=2", "close", "quit"}},
        {"the open fails with a COM error", OfficeApp::Word, {"open"}, None, false,
         "Com error calling word to open file: 80004005. boom", {"security=2", "quit"}},
        {"Excel's open fails with a COM error", OfficeApp::Excel, {"open"}, None, false,
         "Com error calling excel to open file: 80004005. boom", {"security=2", "quit"}},
        {"PowerPoint's open fails with a COM error", OfficeApp::PowerPoint, {"open"}, None, false,
         "Com error calling PowerPoint to open file: -2147467259. boom", {"security=2", "quit"}},
        {"the application opens nothing", OfficeApp::Excel, {"", false, true}, None, false,
         "Excel could not open [" + input_ + "]\n", {"security=2", "quit"}},
        {"clean-up failures do not fail the job", OfficeApp::PowerPoint, {"quit"}, None, true, "",
         {"run match", "security=2", "close", "quit"}},
    };
    for (const Row& row : rows) {
        log_.clear();
        debugLog("%s", "");
        UserRegistryKey key = openUserRegistryKey(KEY_SET_VALUE, kProductKeyPath);
        RegDeleteValueW(key.key(), u"office_bypassSavePdf");
        knobs_ = row.knobs;
        auto menu = std::make_shared<ActionControl>(kPrinter, msoControlPopup);
        // The row's command throws either kind of exception after logging its run, to show the
        // clean-up still happens.
        menu->children().add(command("match", [&row] {
            if (row.command == ComError)
                throw OfficeComError(E_FAIL, "boom");
            if (row.command == Other)
                throw std::runtime_error("not a COM error");
        }));
        EXPECT_EQ(print(row.app, bars({menu})), row.result) << row.name << ": " << message();
        EXPECT_EQ(message(), row.message) << row.name;
        Log expected = setUp;
        expected.insert(expected.end(), row.tail.begin(), row.tail.end());
        EXPECT_EQ(log_, expected) << row.name;
        EXPECT_FALSE(userDword(kProductKeyPath, u"OfficePrintGui")) << row.name;
        EXPECT_FALSE(userDword(kProductKeyPath, u"OfficePrintLinks")) << row.name;
        // The bypass value is written only around the command. It was deleted before each row, so
        // it reads 0 afterwards only when the walk reached the command, and stays absent
        // otherwise.
        const bool walked = std::find(row.tail.begin(), row.tail.end(), "run match") != row.tail.end();
        EXPECT_EQ(userDword(kProductKeyPath, u"office_bypassSavePdf"),
                  walked ? std::optional<DWORD>(0) : std::nullopt)
            << row.name << ": put back also when the command throws";
    }
}

TEST_F(OfficeRoute, FailuresBeforeTheApplicationWorks)
{
    log_.clear();
    // A throw while applying the first settings comes before security is saved. The log then has
    // no "security=" entry, and the application is still quit.
    knobs_.throwAt = "settings";
    EXPECT_FALSE(print(OfficeApp::Excel, bars({})));
    EXPECT_EQ(message(), "Com error setting up excel object : -2147467259. boom");
    EXPECT_EQ(log_, (Log{"settings", "quit"})) << "nothing was saved, so nothing is put back";

    // Leaves the application unset and returns class-not-registered, so no step is logged and each
    // app's creation message is checked.
    const auto failCreate = [](OfficeApp, std::unique_ptr<OfficeApplication>&) { return REGDB_E_CLASSNOTREG; };
    for (const auto& [app, text] : std::vector<std::pair<OfficeApp, std::string>>{
             {OfficeApp::Word, "Could not create Word object. COM error 80040154\n"},
             {OfficeApp::Excel, "Could not create Excel object. COM error 80040154\n"},
             {OfficeApp::PowerPoint, "Could not create PowerPoint object\n"}}) {
        EXPECT_FALSE(printOfficeDocument(app, OfficeJob{toWide(input_), kPrinter}, failCreate));
        EXPECT_EQ(message(), text);
    }

    // The message for a missing input names the file, not the creation failure, even with
    // failCreate in place.
    EXPECT_FALSE(printOfficeDocument(OfficeApp::Word, OfficeJob{toWide(path("missing.docx")), kPrinter}, failCreate));
    EXPECT_TRUE(message().starts_with("File does not exist [" + path("missing.docx") + "]\n")) << message();
}

} // namespace
