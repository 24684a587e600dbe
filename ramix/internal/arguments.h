// The one check every public entry point makes of the pointers its caller must pass: a null
// where the call needs something gives RMX_ERR_BAD_PARAM_VALUE before any other check,
// rather than a crash somewhere inside.
#ifndef RAMIX_INTERNAL_ARGUMENTS_H
#define RAMIX_INTERNAL_ARGUMENTS_H

#include "ramix/core.h"

#include <initializer_list>

namespace rmx {

// One argument the call cannot do without: a pointer that must not be null, or an array whose
// size is the product of the given counts, which may be null only when that size is 0.
class Required {
  public:
    Required(const void *pointer) : present_(pointer != nullptr) {}
    template <class R, class... Args>
    Required(R (*function)(Args...)) : present_(function != nullptr) {}
    template <class... Counts>
    Required(const void *array, rmx_size_t count, Counts... counts)
        : present_(array != nullptr || count == 0 || ((counts == 0) || ...)) {}
    bool present() const { return present_; }

  private:
    bool present_;
};

// The number of members of num_sets sets, or 0 when sizes is null (which its own check
// refuses), saturating: only whether it is zero matters to the check of the members' array.
inline rmx_size_t num_members(const rmx_size_t *sizes, rmx_size_t num_sets) {
    rmx_size_t total = 0;
    for (rmx_size_t i = 0; sizes != nullptr && i < num_sets && total == 0; i++) {
        total = sizes[i];
    }
    return total;
}

// 0 when every argument is there, else RMX_ERR_BAD_PARAM_VALUE.
inline int check_required(std::initializer_list<Required> arguments) {
    for (const Required &argument : arguments) {
        if (!argument.present()) {
            return RMX_ERR_BAD_PARAM_VALUE;
        }
    }
    return 0;
}

} // namespace rmx

#endif
