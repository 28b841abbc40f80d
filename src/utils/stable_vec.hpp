#pragma once

// An append-only list whose items never move: they live in chunks that double in size (64 items, then 128, 256,
// ...), so growing copies nothing, references stay valid, and item i is one lookup in a table of a few dozen chunk
// pointers away (a std::deque of large items instead needs a map lookup into many small blocks). Large chunks come
// from allocate_large (huge pages), which keeps random access to millions of items cheap.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <utility>
#include <vector>

#include "utils/big_arrays.hpp"

namespace morvane {

template <class T>
class StableVec {
    static constexpr unsigned BASE_BITS = 6;

    template <bool CONST>
    class Iter {
        using Owner = std::conditional_t<CONST, const StableVec, StableVec>;

      public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<CONST, const T *, T *>;
        using reference = std::conditional_t<CONST, const T &, T &>;

        Iter() = default;
        Iter(Owner *owner, size_t i) : owner_(owner), i_(i) {}
        operator Iter<true>() const { return Iter<true>(owner_, i_); }

        reference operator*() const { return (*owner_)[i_]; }
        pointer operator->() const { return &(*owner_)[i_]; }
        reference operator[](difference_type d) const { return (*owner_)[size_t(difference_type(i_) + d)]; }
        Iter &operator++() { return ++i_, *this; }
        Iter &operator--() { return --i_, *this; }
        Iter operator++(int) { return Iter(owner_, i_++); }
        Iter operator--(int) { return Iter(owner_, i_--); }
        Iter &operator+=(difference_type d) { return i_ = size_t(difference_type(i_) + d), *this; }
        Iter &operator-=(difference_type d) { return *this += -d; }
        friend Iter operator+(Iter a, difference_type d) { return a += d; }
        friend Iter operator+(difference_type d, Iter a) { return a += d; }
        friend Iter operator-(Iter a, difference_type d) { return a -= d; }
        friend difference_type operator-(const Iter &a, const Iter &b) {
            return difference_type(a.i_) - difference_type(b.i_);
        }
        friend bool operator==(const Iter &a, const Iter &b) { return a.i_ == b.i_; }
        friend auto operator<=>(const Iter &a, const Iter &b) { return a.i_ <=> b.i_; }

      private:
        Owner *owner_ = nullptr;
        size_t i_ = 0;
    };

  public:
    using value_type = T;
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    StableVec() = default;
    StableVec(StableVec &&o) noexcept
        : chunks_(std::move(o.chunks_)), size_(std::exchange(o.size_, 0)), capacity_(std::exchange(o.capacity_, 0)) {}
    StableVec &operator=(StableVec &&o) noexcept {
        if (this != &o) {
            clear();
            chunks_ = std::move(o.chunks_);
            size_ = std::exchange(o.size_, 0);
            capacity_ = std::exchange(o.capacity_, 0);
        }
        return *this;
    }
    ~StableVec() { clear(); }

    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    T &operator[](size_t i) { return slot(i); }
    const T &operator[](size_t i) const { return const_cast<StableVec *>(this)->slot(i); }
    iterator begin() { return iterator(this, 0); }
    iterator end() { return iterator(this, size_); }
    const_iterator begin() const { return const_iterator(this, 0); }
    const_iterator end() const { return const_iterator(this, size_); }

    template <class... Args>
    T &emplace_back(Args &&...args) {
        if (size_ == capacity_) {
            const size_t items = size_t(1) << (BASE_BITS + chunks_.size());
            chunks_.reserve(chunks_.size() + 1);
            chunks_.push_back(static_cast<T *>(allocate_large(items * sizeof(T))));
            capacity_ += items;
        }
        T *p = new (&slot(size_)) T(std::forward<Args>(args)...);
        ++size_;
        return *p;
    }

    /// Destroys every item and gives back the memory.
    void clear() {
        for (size_t i = size_; i-- > 0;)
            slot(i).~T();
        for (T *chunk : chunks_)
            free_large(chunk);
        chunks_.clear();
        size_ = capacity_ = 0;
    }

  private:
    // Chunk k holds items 64 (2^k - 1) to 64 (2^(k+1) - 1) - 1: with j = i + 64, k is j's bit length minus 7.
    T &slot(size_t i) {
        const size_t j = i + (size_t(1) << BASE_BITS);
        const unsigned top = unsigned(std::bit_width(j)) - 1;
        return chunks_[top - BASE_BITS][j - (size_t(1) << top)];
    }

    std::vector<T *> chunks_;
    size_t size_ = 0;
    size_t capacity_ = 0;
};

}  // namespace morvane
