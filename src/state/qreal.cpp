/*
 * Turns a double into decimal text without an exponent, handling sign and non-finite values apart
 * from the digits.
 */
#include "state/qreal.hpp"

#include <charconv>
#include <vector>

namespace morvane {

std::string format_real(double v, std::optional<int> precision, bool plus) {
    if (std::isnan(v))
        return "NaN";
    // signbit also catches negative zero, and the sign survives rounding: -0.00001 with 4 decimals
    // reads -0.0000. The digits are then made from the magnitude alone.
    std::string sign = std::signbit(v) ? "-" : (plus ? "+" : "");
    if (std::isinf(v))
        return sign + "inf";
    // Fixed notation of the largest double takes 309 digits before the point.
    std::vector<char> buf(340 + size_t(precision.value_or(0) > 0 ? *precision : 0));
    double mag = std::fabs(v);
    auto res = precision ? std::to_chars(buf.data(), buf.data() + buf.size(), mag, std::chars_format::fixed,
                                         *precision > 0 ? *precision : 0)
                         : std::to_chars(buf.data(), buf.data() + buf.size(), mag, std::chars_format::fixed);
    return sign + std::string(buf.data(), res.ptr);
}

}  // namespace morvane
