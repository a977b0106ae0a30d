// The Office applications as the printing tool drives them: an application, its document
// collection, the documents, and the command bars through which the product's Office add-in offers
// its print command. The shapes follow the automation objects the tool calls; a member that fails the
// way an automation call fails throws OfficeComError. Here the application is LibreOffice without a
// display (libreoffice.cpp), and the add-in's bar is our own (addin.cpp); tests put a model of their
// own behind the same interfaces.
#pragma once

#include "platform/com/hresult.h"

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

enum class OfficeApp { Excel, Word, PowerPoint };

// A failed automation call: its HRESULT and the error's message text.
class OfficeComError : public std::runtime_error {
public:
    OfficeComError(HRESULT hr, const std::string& text) : std::runtime_error(text), hr_(hr) {}
    HRESULT hr() const noexcept { return hr_; }

private:
    HRESULT hr_;
};

// The Type of a control that opens a menu of further controls.
constexpr int msoControlPopup = 10;

class CommandBarControls;

class CommandBarControl {
public:
    virtual ~CommandBarControl() = default;
    virtual std::u16string caption() const = 0;
    virtual int type() const = 0;
    virtual void execute() = 0;
    // The controls of a popup; null for any other control.
    virtual std::shared_ptr<CommandBarControls> controls() = 0;
};

class CommandBarControls {
public:
    virtual ~CommandBarControls() = default;
    virtual int count() const = 0;
    // Control `index` (from 1); null when there is none.
    virtual std::shared_ptr<CommandBarControl> item(int index) = 0;
};

class CommandBar {
public:
    virtual ~CommandBar() = default;
    virtual std::shared_ptr<CommandBarControls> controls() = 0;
};

class CommandBars {
public:
    virtual ~CommandBars() = default;
    // The bar of that name; null when there is none.
    virtual std::shared_ptr<CommandBar> item(std::u16string_view name) = 0;
};

class OfficeDocument {
public:
    virtual ~OfficeDocument() = default;
    // The member Excel and Word call on a document just opened.
    virtual void afterOpen() = 0;
    virtual void close() = 0;
};

class OfficeDocuments {
public:
    virtual ~OfficeDocuments() = default;
    // The opened document; null when the application could not open the file.
    virtual std::shared_ptr<OfficeDocument> open(const std::u16string& path) = 0;
};

class OfficeApplication {
public:
    virtual ~OfficeApplication() = default;
    // The settings applied first, before anything is opened (no alerts, no screen updates...).
    virtual void applyFirstSettings() = 0;
    virtual int automationSecurity() const = 0;
    virtual void setAutomationSecurity(int value) = 0;
    virtual std::shared_ptr<OfficeDocuments> documents() = 0;
    // Null when the application has no command bars.
    virtual std::shared_ptr<CommandBars> commandBars() = 0;
    virtual void quit() = 0;
};

// Creates an application: S_OK and the object, or the HRESULT of the failed creation.
using OfficeFactory = std::function<HRESULT(OfficeApp, std::unique_ptr<OfficeApplication>&)>;

// The applications of this machine (LibreOffice): REGDB_E_CLASSNOTREG when "soffice" is not in PATH.
HRESULT createOfficeApplication(OfficeApp app, std::unique_ptr<OfficeApplication>& application);

// Removes the session folders (profile and output) of applications whose tool was killed before it
// could remove them: a session folder is named after the process that made it, and one whose process
// has gone is nobody's. Only folders of the user this thread's file access runs as. Making an
// application does this too.
void removeAbandonedOfficeSessions();

// Command bars kept in memory: what the add-in stand-in builds, and what tests build their own bars
// from.
class ListControls : public CommandBarControls {
public:
    int count() const override { return int(controls_.size()); }
    std::shared_ptr<CommandBarControl> item(int index) override;
    void add(std::shared_ptr<CommandBarControl> control) { controls_.push_back(std::move(control)); }

private:
    std::vector<std::shared_ptr<CommandBarControl>> controls_;
};

class ActionControl : public CommandBarControl {
public:
    // A plain button (type 1) or, with `type` msoControlPopup, a popup whose controls are children().
    ActionControl(std::u16string caption, int type, std::function<void()> action = {})
        : caption_(std::move(caption)), type_(type), action_(std::move(action))
    {
    }
    std::u16string caption() const override { return caption_; }
    int type() const override { return type_; }
    void execute() override;
    std::shared_ptr<CommandBarControls> controls() override;
    ListControls& children() { return *children_; }

private:
    std::u16string caption_;
    int type_;
    std::function<void()> action_;
    std::shared_ptr<ListControls> children_ = std::make_shared<ListControls>();
};

class ListBar : public CommandBar {
public:
    std::shared_ptr<CommandBarControls> controls() override { return controls_; }
    ListControls& list() { return *controls_; }

private:
    std::shared_ptr<ListControls> controls_ = std::make_shared<ListControls>();
};

class ListBars : public CommandBars {
public:
    // Bar names compare without regard to case, as Office compares them.
    std::shared_ptr<CommandBar> item(std::u16string_view name) override;
    void add(std::u16string name, std::shared_ptr<CommandBar> bar)
    {
        bars_.emplace_back(std::move(name), std::move(bar));
    }

private:
    std::vector<std::pair<std::u16string, std::shared_ptr<CommandBar>>> bars_;
};
