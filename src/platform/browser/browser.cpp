#include "platform/browser/browser.h"

#include "base/text.h"
#include "base/caller.h"
#include "platform/process/leftovers.h"
#include "platform/process/pidfd.h"
#include "platform/process/procscan.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

int remainingMs(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string defaultProgram()
{
    // The package's launcher script sources /etc/chromium.d, which adds service keys and flags we
    // do not want; the binary behind it takes our flags as they are.
    const char* binary = "/usr/lib/chromium/chromium";
    if (::access(binary, X_OK) == 0)
        return binary;
    return "/usr/bin/chromium";
}

constexpr std::string_view kProfilePrefix = "rq-browser-";

std::string profileParent()
{
    const char* tmp = std::getenv("TMPDIR");
    return tmp && *tmp ? tmp : "/tmp";
}

// The browser's crash handler starts as a daemon of its own, out of the browser's group and session,
// and keeps its database in the profile: when the browser is killed it lives on for a while and
// writes there, also into a profile that is being removed. It names the profile on its command line;
// the handlers of `profile` (of the user whose rights this thread has) are ended, and gone, on return.
void endHelpersOf(const std::string& profile)
{
    const std::string mark = profile + "/";
    std::vector<int> ending;
    for (const pid_t pid : findProcessesByName(u"chrome_crashpad_handler", fileUid())) {
        // Pinned before its command line is read: the pid cannot name another process meanwhile.
        const int pidfd = openPidfd(pid);
        if (pidfd < 0)
            continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
        const std::string arguments((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (arguments.find(mark) != std::string::npos && signalPidfd(pidfd, SIGKILL) == 0)
            ending.push_back(pidfd);
        else
            ::close(pidfd);
    }
    for (const int pidfd : ending) {
        pollfd gone{pidfd, POLLIN, 0};
        ::poll(&gone, 1, 2000);
        ::close(pidfd);
    }
}

} // namespace

void removeAbandonedBrowserProfiles()
{
    const std::string parent = profileParent();
    removeAbandonedEntries(parent, [&parent](std::string_view name) {
        const pid_t owner = ownerPidInName(name, kProfilePrefix, '-');
        const bool abandoned = owner > 0 && processGone(owner);
        // Nothing may write into the profile while it is removed.
        if (abandoned)
            endHelpersOf(parent + "/" + std::string(name));
        return abandoned;
    });
}

std::vector<std::string> browserArguments(const std::string& profileFolder, bool runningAsRoot)
{
    std::vector<std::string> args = {
        "--headless",
        "--remote-debugging-pipe",
        "--user-data-dir=" + profileFolder,
        // Nothing beyond the page itself goes to the network: no updates, sync, safe-browsing
        // lists, metrics, QUIC probes, translation or other services of the browser.
        "--no-first-run",
        "--no-default-browser-check",
        "--disable-gpu",
        "--disable-quic",
        "--disable-background-networking",
        "--disable-component-update",
        "--disable-sync",
        "--disable-default-apps",
        "--disable-extensions",
        "--disable-domain-reliability",
        "--disable-client-side-phishing-detection",
        "--disable-breakpad",
        "--disable-crash-reporter",
        "--metrics-recording-only",
        "--no-pings",
        "--no-proxy-server",
        "--password-store=basic",
        "--use-mock-keychain",
        "--disable-features=Translate,MediaRouter,OptimizationHints,AutofillServerCommunication,"
        "CertificateTransparencyComponentUpdater,InterestFeedContentSuggestions",
        // Small /dev/shm areas (containers) make the renderer crash on large pages.
        "--disable-dev-shm-usage",
        "--hide-scrollbars",
        "--mute-audio",
        "--log-level=3",
    };
    // The browser's sandbox refuses to run as root; only then is it switched off.
    if (runningAsRoot)
        args.push_back("--no-sandbox");
    args.push_back("about:blank");
    return args;
}

Browser::Browser(BrowserOptions options) : options_(std::move(options)) {}

Browser::~Browser() { shutdown(); }

bool Browser::fail(const std::string& reason)
{
    error_ = reason;
    return false;
}

bool Browser::start()
{
    if (running())
        return true;
    error_.clear();
    gone_ = false;
    state_ = NavigationState::Idle;
    printing_ = false;

    // Profiles of browsers whose program was killed are cleared before this one is made.
    removeAbandonedBrowserProfiles();
    std::string pattern = profileParent() + "/" + std::string(kProfilePrefix) + std::to_string(::getpid()) + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data()))
        return fail(formatText("cannot make the browser profile folder: %s", std::strerror(errno)));
    profile_ = buffer.data();
    const std::string scratch = profile_ + "/tmp";
    if (::mkdir(scratch.c_str(), 0700) != 0) {
        const int saved = errno;
        shutdown();
        return fail(formatText("cannot make the browser's temporary folder: %s", std::strerror(saved)));
    }

    int toChild[2] = {-1, -1};
    int fromChild[2] = {-1, -1};
    // Our writing end is a socket: a write to a browser that has died then fails with EPIPE
    // (MSG_NOSIGNAL) instead of raising SIGPIPE, which would end this process.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, toChild) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0) {
        int saved = errno;
        closeFd(toChild[0]);
        closeFd(toChild[1]);
        shutdown();
        return fail(formatText("cannot make the browser pipe: %s", std::strerror(saved)));
    }
    std::string program = options_.program.empty() ? defaultProgram() : options_.program;
    if (::access(program.c_str(), X_OK) != 0) {
        int saved = errno;
        closeFd(toChild[0]);
        closeFd(toChild[1]);
        closeFd(fromChild[0]);
        closeFd(fromChild[1]);
        shutdown();
        return fail(formatText("cannot run the browser %s: %s", program.c_str(), std::strerror(saved)));
    }
    // The browser keeps its crash database, caches and certificate store in the user's home,
    // whatever profile it is given, and its shared-memory files in the temporary folder; a home and
    // a temporary folder inside the profile make them go with it, also when the browser is killed
    // before it could remove them. env execs the browser in its own place, so the process (and its
    // group) stays the one we started.
    std::vector<std::string> argv = {"/usr/bin/env", "HOME=" + profile_, "XDG_CONFIG_HOME=" + profile_ + "/config",
                                     "XDG_CACHE_HOME=" + profile_ + "/cache", "TMPDIR=" + scratch, program};
    std::vector<std::string> flags = browserArguments(profile_ + "/data", ::geteuid() == 0);
    argv.insert(argv.end(), flags.begin(), flags.end());
    ProcessStart how;
    how.detached = true;
    how.parentDeathSignal = SIGKILL;
    how.descriptors = {{toChild[0], 3}, {fromChild[1], 4}};
    PROCESS_INFORMATION info;
    BOOL started = createProcess(argv, how, &info);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    toBrowser_ = toChild[1];
    fromBrowser_ = fromChild[0];
    if (!started) {
        shutdown();
        return fail("cannot run the browser " + program);
    }
    process_.reset(info.hProcess);
    pid_ = static_cast<pid_t>(info.dwProcessId);
    ::fcntl(toBrowser_, F_SETFL, ::fcntl(toBrowser_, F_GETFL) | O_NONBLOCK);
    ::fcntl(fromBrowser_, F_SETFL, ::fcntl(fromBrowser_, F_GETFL) | O_NONBLOCK);

    auto failStart = [&](const std::string& step) {
        std::string reason = step + ": " + error_;
        shutdown();
        return fail(reason);
    };
    int limit = options_.startTimeoutMs;
    JsonValue deny;
    deny.set("behavior", "deny");
    if (!call("Browser.setDownloadBehavior", deny, limit, true))
        return failStart("the browser did not answer");
    JsonValue blank;
    blank.set("url", "about:blank");
    auto target = call("Target.createTarget", blank, limit, true);
    if (!target)
        return failStart("cannot open a page");
    JsonValue attach;
    attach.set("targetId", (*target)["targetId"]);
    attach.set("flatten", true);
    auto session = call("Target.attachToTarget", attach, limit, true);
    if (!session)
        return failStart("cannot attach to the page");
    session_ = (*session)["sessionId"].asString();
    JsonValue none = JsonValue::object();
    JsonValue lifecycle;
    lifecycle.set("enabled", true);
    if (!call("Page.enable", none, limit) || !call("Network.enable", none, limit) ||
        !call("Page.setLifecycleEventsEnabled", lifecycle, limit))
        return failStart("cannot watch the page");
    JsonValue scripts;
    scripts.set("value", !options_.scripts);
    if (!call("Emulation.setScriptExecutionDisabled", scripts, limit))
        return failStart("cannot set the script switch");
    auto tree = call("Page.getFrameTree", none, limit);
    if (!tree)
        return failStart("cannot read the page's frames");
    frameId_ = (*tree)["frameTree"]["frame"]["id"].asString();
    return true;
}

void Browser::shutdown()
{
    if (process_) {
        // Everything the browser writes (profile, caches, shared memory, temporary files) lies in the
        // profile folder, which goes below, and every process of it but the crash handler is in its
        // group: it is killed without asking it to close, which could take seconds (a page with a
        // request that never ends holds the close up) and would leave nothing less behind.
        terminateProcessGroup(process_.get(), 1);
        process_.reset();
    }
    if (!profile_.empty())
        endHelpersOf(profile_);
    pid_ = 0;
    closeFd(toBrowser_);
    closeFd(fromBrowser_);
    pending_.clear();
    queue_.clear();
    input_.clear();
    session_.clear();
    frameId_.clear();
    if (!profile_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(profile_, ignored);
        profile_.clear();
    }
}

int Browser::send(const std::string& method, const JsonValue& params, bool browserLevel, ReplyHandler onReply)
{
    if (toBrowser_ < 0 || gone_) {
        error_ = "the browser is not running";
        return 0;
    }
    int id = nextId_++;
    JsonValue message;
    message.set("id", id);
    message.set("method", method);
    message.set("params", params.isNull() ? JsonValue::object() : params);
    if (!browserLevel && !session_.empty())
        message.set("sessionId", session_);
    std::string text = message.serialize();
    text += '\0';
    // The browser reads its pipe all the time; a pipe that stays full means it hangs.
    auto deadline = Clock::now() + std::chrono::seconds(10);
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::send(toBrowser_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd p{toBrowser_, POLLOUT, 0};
            int left = remainingMs(deadline);
            if (left > 0 && ::poll(&p, 1, left) > 0)
                continue;
        }
        gone_ = true;
        error_ = "cannot write to the browser";
        return 0;
    }
    if (onReply)
        pending_[id] = std::move(onReply);
    return id;
}

bool Browser::readAvailable(int timeoutMs)
{
    if (fromBrowser_ < 0 || gone_)
        return false;
    if (queue_.empty()) {
        pollfd p{fromBrowser_, POLLIN, 0};
        int ready = ::poll(&p, 1, timeoutMs);
        if (ready < 0 && errno != EINTR) {
            gone_ = true;
            return fail("cannot wait for the browser");
        }
        if (ready > 0) {
            char chunk[65536];
            for (;;) {
                ssize_t n = ::read(fromBrowser_, chunk, sizeof chunk);
                if (n > 0) {
                    input_.append(chunk, static_cast<size_t>(n));
                    continue;
                }
                if (n < 0 && errno == EINTR)
                    continue;
                if (n == 0) {
                    gone_ = true;
                    error_ = "the browser has ended";
                }
                break;
            }
            size_t start = 0;
            for (size_t end; (end = input_.find('\0', start)) != std::string::npos; start = end + 1)
                queue_.emplace_back(input_, start, end - start);
            input_.erase(0, start);
        }
    }
    // Handlers may call into the browser again; they take the next messages from the same queue,
    // so every message is handled once and in order.
    while (!queue_.empty()) {
        std::string message = std::move(queue_.front());
        queue_.pop_front();
        handleMessage(message);
    }
    if (gone_ && state_ == NavigationState::Loading)
        setState(NavigationState::NavigateError, error_);
    return !gone_;
}

void Browser::handleMessage(const std::string& text)
{
    auto message = JsonValue::parse(text);
    if (!message)
        return;
    if (message->has("id")) {
        auto it = pending_.find(static_cast<int>((*message)["id"].asInt()));
        if (it == pending_.end())
            return;
        ReplyHandler handler = std::move(it->second);
        pending_.erase(it);
        handler(*message);
        return;
    }
    const std::string& session = (*message)["sessionId"].asString();
    if (!session.empty() && session != session_)
        return;
    handleEvent((*message)["method"].asString(), (*message)["params"]);
}

void Browser::handleEvent(const std::string& method, const JsonValue& params)
{
    // Events name the loader (one per navigation), so a late event of an earlier page - its load
    // event after the next navigation began, say - never counts for the current one. Events may
    // come before the navigation's own reply names its loader; they are kept until it does.
    if (method == "Page.lifecycleEvent") {
        if (params["name"].asString() == "load" && params["frameId"].asString() == frameId_) {
            loadedLoaders_.insert(params["loaderId"].asString());
            checkNavigation();
        }
    } else if (method == "Network.responseReceived") {
        // An error answer for the page itself; sub-resources that fail do not fail the page.
        int status = static_cast<int>(params["response"]["status"].asInt());
        if (params["type"].asString() == "Document" && params["frameId"].asString() == frameId_ && status >= 400) {
            failedLoaders_[params["loaderId"].asString()] = status;
            checkNavigation();
        }
    } else if (method == "Page.javascriptDialogOpening") {
        // A page's alert, confirm or prompt would wait for a user who is not there.
        JsonValue answer;
        answer.set("accept", true);
        send("Page.handleJavaScriptDialog", answer, false, {});
    } else if (method == "Inspector.targetCrashed" || method == "Inspector.detached") {
        setState(NavigationState::NavigateError, "the page has crashed");
    }
}

void Browser::checkNavigation()
{
    if (state_ != NavigationState::Loading || loaderId_.empty())
        return;
    auto failed = failedLoaders_.find(loaderId_);
    if (failed != failedLoaders_.end())
        setState(NavigationState::NavigateError, formatText("HTTP %d", failed->second));
    else if (loadedLoaders_.count(loaderId_))
        setState(NavigationState::DocumentComplete, {});
}

void Browser::setState(NavigationState state, const std::string& reason)
{
    if (printing_)
        return;
    if (state == NavigationState::NavigateError) {
        if (state_ == NavigationState::NavigateError)
            return;
        navigationError_ = reason.empty() ? "navigation failed" : reason;
    }
    state_ = state;
    if (navigationHandler_)
        navigationHandler_(state);
}

bool Browser::navigate(const std::string& url)
{
    std::string target = url;
    if (target.rfind("\\\\", 0) == 0)
        target = "file://" + target;
    else if (target.rfind('/', 0) == 0)
        target = fileUrlFromPath(target);
    state_ = NavigationState::Loading;
    navigationError_.clear();
    loaderId_.clear();
    loadedLoaders_.clear();
    failedLoaders_.clear();
    int navigation = ++navigation_;
    JsonValue params;
    params.set("url", target);
    int id = send("Page.navigate", params, false, [this, navigation](const JsonValue& reply) {
        if (navigation != navigation_)
            return; // the answer for a navigation that a later one replaced
        if (reply.has("error")) {
            setState(NavigationState::NavigateError, reply["error"]["message"].asString());
            return;
        }
        const JsonValue& result = reply["result"];
        if (!result["errorText"].asString().empty()) {
            setState(NavigationState::NavigateError, result["errorText"].asString());
            return;
        }
        loaderId_ = result["loaderId"].asString();
        // A move within the same document loads nothing, so no load event follows.
        if (loaderId_.empty() && state_ == NavigationState::Loading)
            setState(NavigationState::DocumentComplete, {});
        checkNavigation();
    });
    if (id == 0) {
        setState(NavigationState::NavigateError, error_);
        return false;
    }
    return true;
}

NavigationState Browser::waitForNavigation(int timeoutMs)
{
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (state_ == NavigationState::Loading && !gone_) {
        int left = remainingMs(deadline);
        if (left == 0)
            break;
        readAvailable(left);
    }
    if (state_ == NavigationState::Loading && gone_)
        setState(NavigationState::NavigateError, error_);
    return state_;
}

bool Browser::processInput()
{
    readAvailable(0);
    return !gone_;
}

std::optional<JsonValue> Browser::call(const std::string& method, const JsonValue& params, int timeoutMs,
                                       bool browserLevel)
{
    bool done = false;
    JsonValue reply;
    int id = send(method, params, browserLevel, [&](const JsonValue& message) {
        done = true;
        reply = message;
    });
    if (id == 0)
        return std::nullopt;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!done) {
        int left = remainingMs(deadline);
        if (left == 0 || gone_) {
            pending_.erase(id);
            if (!gone_)
                error_ = formatText("%s took longer than %d ms", method.c_str(), timeoutMs);
            return std::nullopt;
        }
        readAvailable(left);
    }
    if (reply.has("error")) {
        error_ = method + ": " + reply["error"]["message"].asString();
        return std::nullopt;
    }
    return reply["result"];
}

namespace {

// The value a Runtime.evaluate reply carries, or nothing with the script's exception in `error`.
std::optional<JsonValue> scriptValue(const JsonValue& result, std::string& error)
{
    if (result.has("exceptionDetails")) {
        const JsonValue& details = result["exceptionDetails"];
        std::string text = details["exception"]["description"].asString();
        error = "script error: " + (text.empty() ? details["text"].asString() : text);
        return std::nullopt;
    }
    return result["result"]["value"];
}

} // namespace

std::optional<JsonValue> Browser::evaluate(const std::string& script, int timeoutMs)
{
    JsonValue params;
    params.set("expression", script);
    params.set("returnByValue", true);
    auto result = call("Runtime.evaluate", params, timeoutMs);
    if (!result)
        return std::nullopt;
    return scriptValue(*result, error_);
}

std::optional<int64_t> Browser::createIsolatedWorld(int timeoutMs)
{
    JsonValue world;
    world.set("frameId", frameId_);
    world.set("worldName", "ravenquill");
    auto created = call("Page.createIsolatedWorld", world, timeoutMs);
    if (!created)
        return std::nullopt;
    return (*created)["executionContextId"].asInt();
}

std::optional<JsonValue> Browser::evaluateInContext(int64_t contextId, const std::string& script, int timeoutMs)
{
    JsonValue params;
    params.set("expression", script);
    params.set("contextId", contextId);
    params.set("returnByValue", true);
    auto result = call("Runtime.evaluate", params, timeoutMs);
    if (!result)
        return std::nullopt;
    return scriptValue(*result, error_);
}

std::optional<JsonValue> Browser::evaluateIsolated(const std::string& script, int timeoutMs)
{
    // A new world for every such script: nothing one leaves behind leaks into the next.
    auto world = createIsolatedWorld(timeoutMs);
    if (!world)
        return std::nullopt;
    return evaluateInContext(*world, script, timeoutMs);
}
