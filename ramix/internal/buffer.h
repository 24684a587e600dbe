// Small owning holders for temporaries, so that every early return frees what it must and
// every allocation goes through the injectable wrappers of ramix/core.h.
#ifndef RAMIX_INTERNAL_BUFFER_H
#define RAMIX_INTERNAL_BUFFER_H

#include "ramix/core.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <utility>

namespace rmx {

// a * b and a + b, false when the result does not fit.
template <class T> inline bool checked_mul(T a, T b, T *out) {
    return !__builtin_mul_overflow(a, b, out);
}
template <class T> inline bool checked_add(T a, T b, T *out) {
    return !__builtin_add_overflow(a, b, out);
}

// Bytes needed for n elements of T, false on overflow of size_t.
template <class T> inline bool bytes_for(rmx_size_t n, size_t *bytes) {
    if (n > SIZE_MAX) {
        return false;
    }
    return checked_mul(static_cast<size_t>(n), sizeof(T), bytes);
}

// Owns an rmx_malloc'd array of trivially copyable T. release() hands the storage to a
// table or store that adopts it (they free with rmx_free). Allocation functions return 0
// or RMX_ERR_NO_MEMORY and leave the previous contents released (allocate*) or untouched
// (resize) on failure.
template <class T> class Buffer {
    static_assert(std::is_trivially_copyable<T>::value, "Buffer holds plain data only");

  public:
    Buffer() = default;
    explicit Buffer(T *adopt, rmx_size_t n) : data_(adopt), size_(n) {}
    ~Buffer() { std::free(data_); }
    Buffer(const Buffer &) = delete;
    Buffer &operator=(const Buffer &) = delete;
    Buffer(Buffer &&other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Buffer &operator=(Buffer &&other) noexcept {
        if (this != &other) {
            std::free(data_);
            data_ = std::exchange(other.data_, nullptr);
            size_ = std::exchange(other.size_, 0);
        }
        return *this;
    }

    // n uninitialised elements (a zero count still gives a valid pointer).
    int allocate(rmx_size_t n) { return acquire(n, false); }
    // n zeroed elements.
    int allocate_zeroed(rmx_size_t n) { return acquire(n, true); }
    // n elements, each a copy of value.
    int allocate_filled(rmx_size_t n, const T &value) {
        int ret = acquire(n, false);
        if (ret == 0) {
            for (rmx_size_t j = 0; j < n; j++) {
                data_[j] = value;
            }
        }
        return ret;
    }
    // Grows or shrinks keeping the first min(old, n) elements; on failure nothing changes.
    int resize(rmx_size_t n) {
        size_t bytes;
        if (!bytes_for<T>(n, &bytes)) {
            return RMX_ERR_NO_MEMORY;
        }
        if (bytes == 0) {
            bytes = 1;
        }
        void *p = data_ == nullptr ? rmx_malloc(bytes) : rmx_realloc(data_, bytes);
        if (p == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        data_ = static_cast<T *>(p);
        size_ = n;
        return 0;
    }

    T *get() const { return data_; }
    T &operator[](size_t j) const { return data_[j]; }
    T *begin() const { return data_; }
    T *end() const { return data_ + size_; }
    rmx_size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    explicit operator bool() const { return data_ != nullptr; }

    T *release() {
        size_ = 0;
        return std::exchange(data_, nullptr);
    }
    void reset() {
        std::free(data_);
        data_ = nullptr;
        size_ = 0;
    }

  private:
    int acquire(rmx_size_t n, bool zeroed) {
        reset();
        size_t bytes;
        if (!bytes_for<T>(n, &bytes)) {
            return RMX_ERR_NO_MEMORY;
        }
        void *p = zeroed ? rmx_calloc(1, bytes) : rmx_malloc(bytes);
        if (p == nullptr) {
            return RMX_ERR_NO_MEMORY;
        }
        data_ = static_cast<T *>(p);
        size_ = n;
        return 0;
    }

    T *data_ = nullptr;
    rmx_size_t size_ = 0;
};

// Holds a C record with an init/free pair and calls FreeFn on it exactly once when the
// holder goes away, whether or not its init succeeded; the record starts zeroed. Use
// release() when ownership moves elsewhere (the caller then frees it).
//   rmx::Record<rmx_bitset_t, rmx_bitset_free> set;
//   int ret = rmx_bitset_init(set.get(), n, 1);
template <class T, auto FreeFn> class Record {
  public:
    Record() { std::memset(static_cast<void *>(&value_), 0, sizeof(value_)); }
    ~Record() {
        if (armed_) {
            FreeFn(&value_);
        }
    }
    Record(const Record &) = delete;
    Record &operator=(const Record &) = delete;

    T *get() { return &value_; }
    const T *get() const { return &value_; }
    T *operator->() { return &value_; }
    const T *operator->() const { return &value_; }
    T &operator*() { return value_; }
    // Stops the holder from freeing the record.
    T *release() {
        armed_ = false;
        return &value_;
    }

  private:
    T value_;
    bool armed_ = true;
};

// Runs a callable when the scope ends unless dismissed.
template <class F> class ScopeExit {
  public:
    explicit ScopeExit(F f) : f_(std::move(f)) {}
    ~ScopeExit() {
        if (active_) {
            f_();
        }
    }
    ScopeExit(const ScopeExit &) = delete;
    ScopeExit &operator=(const ScopeExit &) = delete;
    void dismiss() { active_ = false; }

  private:
    F f_;
    bool active_ = true;
};

} // namespace rmx

#endif
