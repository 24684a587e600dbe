// Random sample weights for the statistics that take them, and the row-major layout the
// library reads them in.
#ifndef RMX_TEST_WEIGHTS_H
#define RMX_TEST_WEIGHTS_H

#include <cstddef>
#include <random>
#include <vector>

namespace rmx_test {

// n rows of K weights in [-1, 2), about one in five of them zero.
inline std::vector<std::vector<double>> random_weights(size_t n, size_t K, std::mt19937_64 &rng) {
    std::vector<std::vector<double>> w(n, std::vector<double>(K));
    std::uniform_real_distribution<double> u(-1, 2);
    for (auto &row : w) {
        for (double &x : row) {
            x = rng() % 5 == 0 ? 0 : u(rng);
        }
    }
    return w;
}

// The rows one after another.
template <class T> std::vector<T> flat(const std::vector<std::vector<T>> &rows) {
    std::vector<T> out;
    for (const auto &r : rows) {
        out.insert(out.end(), r.begin(), r.end());
    }
    return out;
}

} // namespace rmx_test

#endif
