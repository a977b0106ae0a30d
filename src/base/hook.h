// A process-wide function that one layer calls and that tests or a higher layer may replace: the
// diagnostics sink, the signing code's network fetchers, the remote signing client. One lock guards
// it, so a replacement on one thread never tears a call on another.
#pragma once

#include <mutex>
#include <utility>

template <class Fn>
class InstallableHook {
public:
    // Puts `fn` in place (an empty one restores the default) and gives back the one it replaces.
    Fn install(Fn fn)
    {
        std::lock_guard lock(mutex_);
        return std::exchange(fn_, std::move(fn));
    }

    // A copy of the installed function (empty when none is), to be called with the lock released,
    // so that a slow call holds up no other thread.
    Fn installed() const
    {
        std::lock_guard lock(mutex_);
        return fn_;
    }

    // Runs use(fn) with the lock held: for calls that must not overlap one another, nor reach a
    // function after its replacement has returned.
    template <class Use>
    decltype(auto) whileHeld(Use&& use) const
    {
        std::lock_guard lock(mutex_);
        return use(fn_);
    }

private:
    mutable std::mutex mutex_;
    Fn fn_;
};
