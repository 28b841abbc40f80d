// libFuzzer target for parameter expressions, the one reader of untrusted text that Python reaches only through
// a gate's parameters (`Gate.params_f`), which cannot be fuzzed there without growing the process-wide gate table.
// Every input must parse or fail with a report, and evaluate to a number or an error, without a sanitizer finding.

#include <cstdint>
#include <string_view>
#include <variant>

#include "circ/param.hpp"

using namespace morvane::param;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view text(reinterpret_cast<const char *>(data), size);
    auto parsed = parse_exp(text);
    if (const auto *failure = std::get_if<ParseFailure>(&parsed))
        (void)failure->report(text);
    Numeric with_pi = evaluate_with_pi(text);
    if (!with_pi.ok())
        (void)with_pi.error().to_string();
    (void)evaluate(text, Variables{{"theta", 0.25}, {"phi", -3.0}, {"pi", 3.141592653589793}});
    return 0;
}
