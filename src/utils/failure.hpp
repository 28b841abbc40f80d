#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace morvane {

/// A violated precondition or internal consistency check; surfaces in Python as `InternalFailure`.
class InternalFailure : public std::runtime_error {
  public:
    explicit InternalFailure(const std::string &message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fail(const std::string &message) { throw InternalFailure(message); }

/// A value given by a caller or read from a file that the operation documents as refused; surfaces in Python as
/// ValueError with the message as it is. The operation is abandoned and its inputs are left unchanged.
class InvalidValue : public std::runtime_error {
  public:
    explicit InvalidValue(const std::string &message) : std::runtime_error(message) {}
};

/// Fails with "index out of bounds: the len is <len> but the index is <index>".
[[noreturn]] inline void fail_index(uint64_t index, uint64_t len) {
    fail("index out of bounds: the len is " + std::to_string(len) + " but the index is " + std::to_string(index));
}

/// Fails with "assertion failed: <condition text>" when the condition does not hold.
#define MORVANE_ASSERT(cond)                                                                                         \
    do {                                                                                                             \
        if (!(cond)) [[unlikely]]                                                                                    \
            ::morvane::fail("assertion failed: " #cond);                                                             \
    } while (0)

}  // namespace morvane
