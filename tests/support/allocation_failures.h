// Allocation-failure injection over a whole call: the first, second, ... allocation it makes
// fails in turn until a run makes no allocation that was set to fail.
#ifndef RMX_TEST_ALLOCATION_FAILURES_H
#define RMX_TEST_ALLOCATION_FAILURES_H

#include <functional>
#include <string>

namespace rmx_test {

// Runs call with its n-th allocation failing, n = 1, 2, ..., then once without a failure.
// Returns an empty string when every failing run returned RMX_ERR_NO_MEMORY and the last run 0,
// else a description of the first run that did not. Leaks show in the sanitizer build.
std::string check_allocation_failures(const std::function<int()> &call);

} // namespace rmx_test

#endif
