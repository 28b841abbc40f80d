#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace morvane::param {

/// The rules of the expression grammar `ExprParser`; their order is the order of names in parse-error reports.
enum class Rule : uint8_t { real, id, nninteger, exp, term, factor, plus, mul, power, unary_op, WHITESPACE };

const char *rule_name(Rule rule);

/// A node of the parse tree: a rule, the byte span it matched and the nodes of its non-silent rules.
struct ParseNode {
    Rule rule;
    size_t start = 0;
    size_t end = 0;
    std::vector<ParseNode> children;
};

/// Where and why a parse failed: the furthest position that any rule reached, and the rules tried there.
struct ParseFailure {
    size_t pos = 0;
    std::vector<Rule> positives;
    std::vector<Rule> negatives;
    /// Replaces the expected/unexpected message when set.
    std::string custom_message;

    /// The multi-line report: "--> line:column", the input line with a marker, "= expected ...".
    std::string report(std::string_view text) const;
};

/// Parses the longest prefix of `text` that the start rule `exp` matches (the rest is ignored).
std::variant<ParseNode, ParseFailure> parse_exp(std::string_view text);

/// The error of an evaluation.
struct NumericError {
    enum class Kind { ParseError, DivisionByZero, InvalidArgument, UndefinedVariable };
    Kind kind;
    /// The parser's report, the operator or the variable name; empty for DivisionByZero.
    std::string payload;

    /// The payload, or "DivisionByZero".
    std::string to_string() const;
    bool operator==(const NumericError &) const = default;
};

/// A value, or the first error met while evaluating.
struct Numeric {
    std::variant<double, NumericError> v;

    Numeric(double value) : v(value) {}
    Numeric(NumericError error) : v(std::move(error)) {}
    bool ok() const { return v.index() == 0; }
    double value() const { return std::get<0>(v); }
    const NumericError &error() const { return std::get<1>(v); }
};

using Variables = std::map<std::string, double, std::less<>>;

/// Parses `text` with start rule `exp` and evaluates it against `vars`.
Numeric evaluate(std::string_view text, const Variables &vars);
/// evaluate() with the single variable pi = 3.141592653589793: "pi/4" gives 0.7853981633974483.
Numeric evaluate_with_pi(std::string_view text);

Numeric eval_expr(const ParseNode &exp, std::string_view text, const Variables &vars);
Numeric eval_term(const ParseNode &term, std::string_view text, const Variables &vars);
Numeric eval_factor(const ParseNode &factor, std::string_view text, const Variables &vars);
Numeric eval_power(const ParseNode &power, std::string_view text, const Variables &vars);
/// Applies a binary operator (+ - * / ^) to a and b, or a function (sin cos tan exp ln sqrt) to a.
Numeric caculate(std::string_view op, double a, double b);

}  // namespace morvane::param
