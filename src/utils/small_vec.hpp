/*
 * Stores trivially copyable items in a fixed array first and in a std::vector after that, with
 * size_ counting both parts. Pushing and indexing choose the part by comparing the position with
 * N, and iteration goes through the same indexing.
 */
#pragma once

#include <cstddef>
#include <type_traits>
#include <vector>

namespace morvane {

/// A list whose first N items live inline: no allocation until it holds more than N.
template <class T, size_t N>
class SmallVec {
    static_assert(std::is_trivially_copyable_v<T> && N > 0);

  public:
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void clear() {
        size_ = 0;
        // The vector keeps its capacity here, so refilling the list to an earlier size allocates
        // nothing.
        spill_.clear();
    }
    void push_back(const T &v) {
        if (size_ < N)
            inline_[size_] = v;
        else
            spill_.push_back(v);
        ++size_;
    }
    const T &operator[](size_t i) const { return i < N ? inline_[i] : spill_[i - N]; }
    T &operator[](size_t i) { return i < N ? inline_[i] : spill_[i - N]; }
    const T &front() const { return inline_[0]; }
    // The list must not be empty: size_ - 1 would wrap around to the largest size_t.
    const T &back() const { return (*this)[size_ - 1]; }

    class const_iterator {
      public:
        const_iterator(const SmallVec *v, size_t i) : v_(v), i_(i) {}
        const T &operator*() const { return (*v_)[i_]; }
        const_iterator &operator++() {
            ++i_;
            return *this;
        }
        // Compares positions only, so both iterators must belong to the same list.
        bool operator==(const const_iterator &o) const { return i_ == o.i_; }

      private:
        const SmallVec *v_;
        size_t i_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size_}; }

  private:
    size_t size_ = 0;
    T inline_[N]{};
    std::vector<T> spill_;
};

}  // namespace morvane
