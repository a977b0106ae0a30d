// The web-browser control of the printing tool: headless Chromium driven over its debugging
// protocol on a pipe. Each Browser runs its own browser process in a process group of its own, with
// a fresh profile folder; both go with the object (or with shutdown()), whatever path a job takes.
// Every protocol call waits at most the time it is given. The protocol's pipe is a descriptor a
// message loop can watch (descriptor(), processInput()), so navigation events reach a caller that
// waits in MsgWaitForMultipleObjectsEx or MessageLoop::run.
#pragma once

#include "platform/browser/json.h"
#include "platform/process/process.h"

#include <functional>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <vector>

struct BrowserOptions {
    // The browser program; empty: the one from the system's chromium package.
    std::string program;
    // Page scripts run (the download-control flags without "no scripts"); false switches them off.
    bool scripts = true;
    // Starting the browser and reaching its protocol may take this long.
    int startTimeoutMs = 30000;
};

// What the navigation of the loaded page came to, as the control's events report it.
enum class NavigationState {
    Idle,             // nothing navigated yet
    Loading,          // navigating; no event yet
    DocumentComplete, // the page and its frames have loaded
    NavigateError,    // an HTTP error answer, a refused connection, a missing file, a crash...
};

// The page a printout is laid out on. Sizes in millimetres, the sheet as held upright: a
// landscape printout turns it. Header and footer are plain text with the print-template codes
// (&p page, &P pages, &w title, &u address, &d date, && an ampersand, &b starts the next third of
// the line); they are escaped before they reach the browser, so a page cannot inject markup.
struct PrintSetup {
    double paperWidthMm = 210;
    double paperHeightMm = 297;
    bool landscape = false;
    double marginLeftMm = 10;
    double marginRightMm = 10;
    double marginTopMm = 10;
    double marginBottomMm = 10;
    std::u16string header;
    std::u16string footer;
    bool printBackground = true;
};

// The header or footer template the browser's print engine takes for a text with template codes.
std::string headerFooterTemplate(std::u16string_view text);

// Removes the profile folders of browsers whose program was killed before it could remove them: a
// profile is named after the process that made it ("rq-browser-<pid>-XXXXXX" under $TMPDIR, else
// /tmp), and one whose process has gone is nobody's. Only folders of the user this thread's file access
// runs as; links are never followed.
void removeAbandonedBrowserProfiles();

// The flags the browser process is started with (argv[1..]), for a profile folder.
std::vector<std::string> browserArguments(const std::string& profileFolder, bool runningAsRoot);

class Browser {
public:
    explicit Browser(BrowserOptions options = {});
    ~Browser();
    Browser(const Browser&) = delete;
    Browser& operator=(const Browser&) = delete;

    // Starts the browser, opens one page and sets it up (scripts, dialogs, downloads). False with
    // error() set when the program cannot be run or does not answer in time; nothing is left running.
    bool start();
    // Ends the browser: kills its process group, reaps it and removes the profile. Safe to call
    // again; the destructor calls it.
    void shutdown();
    bool running() const noexcept { return pid_ > 0; }
    // The browser process's id (also its process group's id); 0 when not running.
    pid_t processId() const noexcept { return pid_; }
    const std::string& profileFolder() const noexcept { return profile_; }
    // The reason of the last failure.
    const std::string& error() const noexcept { return error_; }

    // Begins loading `url` and returns at once; the outcome arrives as events (navigationState(),
    // the navigation handler). An absolute file path is loaded as its file URL (fileUrlFromPath of base/text.h);
    // a UNC path (\\server\share\a.htm) gets "file://" in front of it.
    bool navigate(const std::string& url);
    NavigationState navigationState() const noexcept { return state_; }
    // Why the navigation failed: the browser's error name ("net::ERR_CONNECTION_REFUSED") or
    // "HTTP <status>".
    const std::string& navigationError() const noexcept { return navigationError_; }
    // Called on the thread that reads the pipe each time the state changes to DocumentComplete or
    // NavigateError. Not called any more once printing has begun: a late event from the page must
    // not end a job whose printout is being made.
    void setNavigationHandler(std::function<void(NavigationState)> handler) { navigationHandler_ = std::move(handler); }
    // Waits (reading the pipe) until the navigation leaves Loading or `timeoutMs` pass; returns the
    // state then (Loading after a time-out).
    NavigationState waitForNavigation(int timeoutMs);

    // The read end of the protocol pipe, for a loop to watch for POLLIN; -1 when not running.
    int descriptor() const noexcept { return fromBrowser_; }
    // Reads what the pipe holds without waiting and handles the events in it. False once the browser
    // has gone (error() says why).
    bool processInput();

    // Runs a script in a world of its own beside the page's scripts (it sees the DOM, not the page's
    // variables; it runs also when page scripts are off) and returns its value, which must be
    // JSON-serialisable. Nothing on failure or an exception (error() says which).
    std::optional<JsonValue> evaluateIsolated(const std::string& script, int timeoutMs = 30000);
    // A world of its own for several scripts that share their variables (the marks one script
    // leaves for the next): its context id, or nothing with error() set. It lasts as long as the
    // loaded document.
    std::optional<int64_t> createIsolatedWorld(int timeoutMs = 30000);
    std::optional<JsonValue> evaluateInContext(int64_t contextId, const std::string& script, int timeoutMs = 30000);
    // Runs a script in the page's own world (tests read the DOM and page variables with it).
    std::optional<JsonValue> evaluate(const std::string& script, int timeoutMs = 30000);

    // Prints the loaded page. The navigation handler stays silent from here on. Empty with error()
    // set on failure.
    std::optional<std::string> printToPdf(const PrintSetup& setup, int timeoutMs);
    bool printingStarted() const noexcept { return printing_; }

    // One protocol call on the page's session (or the browser's own when `browserLevel`): the
    // result object, or nothing with error() set when the call failed or took longer than
    // `timeoutMs`.
    std::optional<JsonValue> call(const std::string& method, const JsonValue& params, int timeoutMs,
                                  bool browserLevel = false);

private:
    using ReplyHandler = std::function<void(const JsonValue&)>;
    int send(const std::string& method, const JsonValue& params, bool browserLevel, ReplyHandler onReply);
    bool readAvailable(int timeoutMs);
    void handleMessage(const std::string& text);
    void handleEvent(const std::string& method, const JsonValue& params);
    void checkNavigation();
    void setState(NavigationState state, const std::string& reason);
    bool fail(const std::string& reason);

    BrowserOptions options_;
    pid_t pid_ = 0;
    ProcessHandle process_;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    std::string profile_;
    std::string error_;
    std::string input_;
    std::deque<std::string> queue_; // whole messages not handled yet, in arrival order
    int nextId_ = 1;
    std::map<int, ReplyHandler> pending_;
    std::string session_;
    std::string frameId_;
    std::string loaderId_;
    int navigation_ = 0;
    std::set<std::string> loadedLoaders_;
    std::map<std::string, int> failedLoaders_;
    NavigationState state_ = NavigationState::Idle;
    std::string navigationError_;
    std::function<void(NavigationState)> navigationHandler_;
    bool printing_ = false;
    bool gone_ = false;
};
