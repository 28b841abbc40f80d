/*
 * Collects test functions in a global list during static initialization and gives them macros that
 * report a failure by throwing. TEST defines a function and a Registrar object whose constructor
 * adds the function to the list. A failing check throws CheckFailed with its place and text, so
 * the rest of that test body does not run.
 */
#pragma once

// A minimal test harness for the native internals that Python cannot reach.
// TEST(file, behaviour) { CHECK(cond); CHECK_EQ(a, b); CHECK_FAILS(expr, "message"); }

#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "utils/failure.hpp"

namespace morvane::testing {

struct TestCase {
    std::string name;
    std::function<void()> body;
};

// The list is a function-local static, built on first use, so a Registrar in any source file can
// add to it whatever the order in which files are initialized.
inline std::vector<TestCase> &registry() {
    static std::vector<TestCase> tests;
    return tests;
}

struct Registrar {
    Registrar(std::string name, std::function<void()> body) { registry().push_back({std::move(name), body}); }
};

struct CheckFailed {
    std::string message;
};

template <class A, class B>
void check_eq(const A &a, const B &b, const char *ta, const char *tb, const char *file, int line) {
    // Written with == so that the compared types need no != of their own.
    if (!(a == b)) {
        std::ostringstream s;
        s << file << ":" << line << ": CHECK_EQ(" << ta << ", " << tb << ") failed";
        // Values are printed only when both types can be streamed; for others, such as
        // std::optional, the message has just the expression texts.
        if constexpr (requires(std::ostream &o) { o << a << b; })
            s << ": " << a << " != " << b;
        throw CheckFailed{s.str()};
    }
}

}  // namespace morvane::testing

#define MORVANE_CAT2(a, b) a##b
#define MORVANE_CAT(a, b) MORVANE_CAT2(a, b)
// TEST(circuit, construction) defines test_circuit_construction, registered as
// "circuit.construction". The macro ends with the function's header, so the braces after it become
// the body.
#define TEST(file, behaviour)                                                                                        \
    static void test_##file##_##behaviour();                                                                         \
    static ::morvane::testing::Registrar MORVANE_CAT(registrar_, __LINE__)(#file "." #behaviour,                     \
                                                                           test_##file##_##behaviour);                \
    static void test_##file##_##behaviour()

// The loop makes the macro a single statement, usable in an unbraced if with an else. A condition
// with a comma outside parentheses, as in a braced list, needs its own parentheses.
#define CHECK(cond)                                                                                                  \
    do {                                                                                                             \
        if (!(cond))                                                                                                 \
            throw ::morvane::testing::CheckFailed{std::string(__FILE__) + ":" + std::to_string(__LINE__) +          \
                                                  ": CHECK(" #cond ") failed"};                                      \
    } while (0)

#define CHECK_EQ(a, b) ::morvane::testing::check_eq((a), (b), #a, #b, __FILE__, __LINE__)

// Passes only if expr throws InternalFailure with exactly this message; other exception types
// propagate. msg must be a string literal, since it is joined to the text before it. A wrong
// message throws CheckFailed from inside the handler, which this try does not catch again.
#define CHECK_FAILS(expr, msg)                                                                                       \
    do {                                                                                                             \
        bool thrown_ = false;                                                                                        \
        try {                                                                                                        \
            (void)(expr);                                                                                            \
        } catch (const ::morvane::InternalFailure &e_) {                                                             \
            thrown_ = true;                                                                                          \
            CHECK_EQ(std::string(e_.what()), std::string(msg));                                                      \
        }                                                                                                            \
        if (!thrown_)                                                                                                \
            throw ::morvane::testing::CheckFailed{std::string(__FILE__) + ":" + std::to_string(__LINE__) +          \
                                                  ": expected failure: " msg};                                       \
    } while (0)
