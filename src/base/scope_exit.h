// A guard that runs an action when its scope ends, unless released first.
#pragma once

#include <type_traits>
#include <utility>

namespace zul::base {

// Runs action once, at the end of the owner's life, unless release() was
// called. Move-only: a copy would run the action twice; a moved-from guard
// runs nothing.
template <typename Action> class ScopeExit {
  public:
    static_assert(std::is_nothrow_move_constructible_v<Action> &&
                      std::is_nothrow_invocable_v<Action &>,
                  "the action runs in a destructor: moving and calling it must not throw");

    explicit ScopeExit(Action action) noexcept : action_(std::move(action)) {}
    ScopeExit(ScopeExit &&other) noexcept
        : action_(std::move(other.action_)), armed_(std::exchange(other.armed_, false)) {}
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    // A guard is bound to its scope: it is never assigned another action.
    ScopeExit &operator=(ScopeExit &&) = delete;
    ~ScopeExit() {
        if (armed_) action_();
    }

    // The action will not run.
    void release() noexcept { armed_ = false; }

  private:
    Action action_;
    bool armed_ = true;
};

} // namespace zul::base
