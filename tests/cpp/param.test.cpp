/*
 * Pins the expression code down stage by stage: rule names and their order, single operations, the
 * parse tree with its byte offsets, evaluation against a variable table, and the wording of parse
 * errors. Failures are compared as values, so kind and text are both fixed.
 */
#include <cmath>

#include "check.hpp"
#include "circ/param.hpp"

using namespace morvane::param;

TEST(param, rules_are_named_in_order) {
    CHECK_EQ(std::string(rule_name(Rule::real)), "real");
    CHECK_EQ(std::string(rule_name(Rule::power)), "power");
    CHECK_EQ(std::string(rule_name(Rule::WHITESPACE)), "WHITESPACE");
    CHECK(Rule::real < Rule::id && Rule::id < Rule::nninteger && Rule::unary_op < Rule::WHITESPACE);
}

TEST(param, caculate_knows_the_operators_and_functions) {
    CHECK_EQ(caculate("^", 2, 10).value(), 1024.0);
    CHECK_EQ(caculate("sqrt", 9, 0).value(), 3.0);
    const NumericError division_by_zero{NumericError::Kind::DivisionByZero, ""};
    // Negative zero compares equal to zero, so it counts as a zero divisor. NaN does not, so the
    // division below goes ahead and yields NaN as a value, not an error.
    CHECK(caculate("/", 1, -0.0).error() == division_by_zero);
    CHECK(std::isnan(caculate("/", 1, NAN).value()));
    NumericError unknown = caculate("log", 1, 0).error();
    CHECK(unknown.kind == NumericError::Kind::InvalidArgument);
    CHECK_EQ(unknown.to_string(), "log");
    CHECK_EQ(division_by_zero.to_string(), "DivisionByZero");
}

TEST(param, parse_tree_holds_the_longest_prefix) {
    auto parsed = parse_exp(" -x^2 + 1 )");
    const ParseNode &exp = std::get<ParseNode>(parsed);
    CHECK(exp.rule == Rule::exp);
    // The span takes in the leading blank, so it starts at 0 and not at the minus sign.
    CHECK_EQ(exp.start, 0u);
    CHECK_EQ(exp.end, 10u);  // the trailing blank before ")" is skipped after the last term
    CHECK_EQ(exp.children.size(), 3u);
    CHECK(exp.children[1].rule == Rule::plus);
    const ParseNode &power = exp.children[0].children[0].children[0];
    CHECK(power.rule == Rule::power && power.children[0].rule == Rule::power);
}

TEST(param, evaluation_uses_the_given_variables) {
    Variables vars{{"theta", 0.5}, {"n", 3}};
    CHECK_EQ(evaluate("theta * n", vars).value(), 1.5);
    // Plain evaluation knows no constants: without an entry in the table, pi is an unknown name
    // and the error carries it.
    CHECK_EQ(evaluate("pi", vars).error().to_string(), "pi");
    CHECK_EQ(evaluate_with_pi("pi").value(), 3.141592653589793);
}

TEST(param, parse_failures_report_the_rules_expected) {
    auto message = [](const ParseFailure &f, std::string_view text) {
        std::string report = f.report(text);
        // Keeps the report from its last equals sign on, leaving out the part that shows the text.
        return report.substr(report.rfind('='));
    };
    CHECK_EQ(message({4, {Rule::real, Rule::id, Rule::power}, {}, ""}, "1 + ?"), "= expected real, id, or power");
    CHECK_EQ(message({0, {Rule::real, Rule::id}, {Rule::plus}, ""}, "?"), "= unexpected plus; expected real or id");
    CHECK_EQ(message({0, {}, {}, ""}, "?"), "= unknown parsing error");
}
