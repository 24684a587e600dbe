// Statistics against their naive computation: the same number of values, each within a
// relative 1e-9 of the wanted one (absolute near zero).
#ifndef RMX_TEST_EXPECT_NEAR_H
#define RMX_TEST_EXPECT_NEAR_H

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace rmx_test {

inline void expect_near_all(const std::vector<double> &got, const std::vector<double> &want,
                            const std::string &what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); i++) {
        EXPECT_NEAR(got[i], want[i], 1e-9 * (1 + std::fabs(want[i]))) << what << " value " << i;
    }
}

} // namespace rmx_test

#endif
