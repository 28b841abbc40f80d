#pragma once

// A small list for the millions of classes of a search: up to N items live in the object itself, more move to one
// heap array. Header and inline storage share their bytes with the heap pointer, so a list of a few 4-byte
// instructions takes 24 bytes and no allocation, where a std::vector takes 24 bytes plus an allocation.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <vector>

namespace morvane {

template <class T, uint32_t N>
class CompactVec {
    static_assert(std::is_trivially_copyable_v<T> && std::is_trivially_destructible_v<T> && N > 0);

  public:
    CompactVec() = default;
    CompactVec(const CompactVec &o) { *this = o; }
    CompactVec(CompactVec &&o) noexcept : size_(o.size_), cap_(o.cap_) {
        std::memcpy(&u_, &o.u_, sizeof(u_));
        o.size_ = 0;
        o.cap_ = N;
    }
    CompactVec &operator=(const CompactVec &o) {
        if (this != &o) {
            clear();
            for (const T &v : o)
                push_back(v);
        }
        return *this;
    }
    CompactVec &operator=(CompactVec &&o) noexcept {
        if (this != &o) {
            release();
            size_ = o.size_;
            cap_ = o.cap_;
            std::memcpy(&u_, &o.u_, sizeof(u_));
            o.size_ = 0;
            o.cap_ = N;
        }
        return *this;
    }
    ~CompactVec() { release(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T *data() { return cap_ > N ? u_.heap : u_.items; }
    const T *data() const { return cap_ > N ? u_.heap : u_.items; }
    T *begin() { return data(); }
    T *end() { return data() + size_; }
    const T *begin() const { return data(); }
    const T *end() const { return data() + size_; }
    T &operator[](size_t i) { return data()[i]; }
    const T &operator[](size_t i) const { return data()[i]; }
    T &front() { return data()[0]; }
    const T &front() const { return data()[0]; }
    const T &back() const { return data()[size_ - 1]; }

    void push_back(const T &v) {
        if (size_ == cap_)
            grow();
        data()[size_++] = v;
    }
    /// Empties the list and gives back its heap array.
    void clear() {
        release();
        size_ = 0;
        cap_ = N;
    }

    friend bool operator==(const CompactVec &a, const CompactVec &b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }
    friend bool operator==(const CompactVec &a, const std::vector<T> &b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end());
    }

  private:
    void release() {
        if (cap_ > N)
            delete[] u_.heap;
    }
    void grow() {
        const uint32_t cap = cap_ * 2;
        T *heap = new T[cap];
        std::copy(begin(), end(), heap);
        release();
        u_.heap = heap;
        cap_ = cap;
    }

    union Storage {
        Storage() {}
        T items[N];
        T *heap;
    } u_;
    uint32_t size_ = 0;
    uint32_t cap_ = N;
};

}  // namespace morvane
