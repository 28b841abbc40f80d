/*
 * Evaluates arithmetic text such as "pi/2" to a double in two stages. A recursive-descent parser
 * first builds a tree of rule nodes that hold byte offsets into the text and no copies of it; the
 * eval functions then walk that tree from exp through term and factor to power, looking up names
 * in the given variables. The same text must therefore be passed to both stages. Errors travel as
 * values in `Numeric`, and the first one met ends the evaluation; a parse failure becomes a drawn
 * report with line, column and the rules expected there.
 */
#include "circ/param.hpp"

#include <algorithm>
#include <array>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace morvane::param {

namespace {

// rule_name indexes this array by the value of the Rule, so the entries must stay in the order of
// the enumerators. Error reports list rules in this order too, since they are sorted by that
// value.
constexpr std::array<const char *, 11> RULE_NAMES = {"real",   "id",  "nninteger", "exp",      "term",      "factor",
                                                     "plus",   "mul", "power",     "unary_op", "WHITESPACE"};

/// Nesting deeper than this (parentheses, unary minus) fails the parse instead of exhausting the stack.
constexpr size_t MAX_NESTING = 256;

/// A recursive-descent PEG parser of the grammar `ExprParser`. Ordered choice takes the first alternative that
/// matches; atomic rules (real, nninteger, id) admit no whitespace inside, the others skip any whitespace between
/// sequence elements; whitespace and literals leave no node. Failed rules are recorded at the furthest position
/// reached, and a rule whose sub-rules made several attempts there stands for them in the error report.
class ExprParser {
  public:
    explicit ExprParser(std::string_view text) : s_(text) {}

    std::variant<ParseNode, ParseFailure> parse() {
        bool ok = exp();
        ParseFailure f;
        // Depth is tested before success, because a repetition that gives up can let exp succeed
        // on a shorter prefix: "1+" followed by 300 open parentheses would otherwise yield 1.
        if (too_deep_) {
            f.pos = deepest_;
            f.custom_message = "expression nested more than " + std::to_string(MAX_NESTING) + " levels deep";
            return f;
        }
        if (ok)
            return std::move(nodes_.back());
        f.pos = attempt_pos_;
        f.positives = sorted(pos_attempts_);
        f.negatives = sorted(neg_attempts_);
        return f;
    }

  private:
    std::string_view s_;
    size_t pos_ = 0;
    // While set, skip() does nothing and track() records nothing, so the inside of a number or
    // name neither admits spaces nor shows up in errors.
    bool atomic_ = false;
    // Number of power() calls in progress, at most MAX_NESTING.
    size_t depth_ = 0;
    bool too_deep_ = false;
    size_t deepest_ = 0;
    // Byte offset of the furthest failure recorded; both lists hold attempts at this offset and no
    // other.
    size_t attempt_pos_ = 0;
    std::vector<Rule> pos_attempts_, neg_attempts_;
    /// Nodes of the rules matched so far whose parent rule is still being parsed, innermost last.
    std::vector<ParseNode> nodes_;

    static std::vector<Rule> sorted(std::vector<Rule> rules) {
        std::sort(rules.begin(), rules.end());
        rules.erase(std::unique(rules.begin(), rules.end()), rules.end());
        return rules;
    }

    size_t attempts_at(size_t pos) const {
        return attempt_pos_ == pos ? pos_attempts_.size() + neg_attempts_.size() : 0;
    }

    /// Records a failed rule. When its sub-rules added exactly one attempt at its position, that more precise
    /// attempt stays; otherwise the rule replaces the attempts of its sub-rules there.
    void track(Rule rule, size_t pos, size_t pos_index, size_t neg_index, size_t prev_attempts) {
        if (atomic_)
            return;
        // On empty text real, nninteger, unary_op and id fail at 0 inside power, so these four
        // give way to power. factor, term and exp then find one added attempt and leave it, and
        // the report says "expected power".
        size_t curr = attempts_at(pos);
        if (curr > prev_attempts && curr - prev_attempts == 1)
            return;
        if (pos == attempt_pos_) {
            pos_attempts_.resize(std::min(pos_attempts_.size(), pos_index));
            neg_attempts_.resize(std::min(neg_attempts_.size(), neg_index));
        }
        if (pos > attempt_pos_) {
            pos_attempts_.clear();
            neg_attempts_.clear();
            attempt_pos_ = pos;
        }
        if (pos == attempt_pos_)
            pos_attempts_.push_back(rule);
    }

    template <class F>
    bool rule(Rule r, F &&body) {
        if (too_deep_)
            return false;
        size_t start = pos_;
        // The indices mark where the attempts of sub-rules at this start begin. They are 0 when
        // the lists belong to another position, whose entries must not be kept for this one.
        size_t pos_index = start == attempt_pos_ ? pos_attempts_.size() : 0;
        size_t neg_index = start == attempt_pos_ ? neg_attempts_.size() : 0;
        size_t prev = attempts_at(start);
        size_t first_child = nodes_.size();
        if (body()) {
            ParseNode node{r, start, pos_, {}};
            // Nodes added since the rule began become its children in order, and one node takes
            // their place, so the parent sees a single child.
            node.children.assign(std::make_move_iterator(nodes_.begin() + ptrdiff_t(first_child)),
                                 std::make_move_iterator(nodes_.end()));
            nodes_.erase(nodes_.begin() + ptrdiff_t(first_child), nodes_.end());
            nodes_.push_back(std::move(node));
            return true;
        }
        track(r, start, pos_index, neg_index, prev);
        pos_ = start;
        nodes_.erase(nodes_.begin() + ptrdiff_t(first_child), nodes_.end());
        return false;
    }

    template <class F>
    bool atomic_rule(Rule r, F &&body) {
        return rule(r, [&] {
            // The flag is restored inside the body, before rule() calls track(), so a failed real
            // or id is itself recorded under the outer setting.
            bool outer = atomic_;
            atomic_ = true;
            bool ok = body();
            atomic_ = outer;
            return ok;
        });
    }

    /// A sequence: on failure, the position and the nodes go back to where it started.
    template <class F>
    bool seq(F &&body) {
        size_t start = pos_, nodes = nodes_.size();
        if (body())
            return true;
        pos_ = start;
        nodes_.erase(nodes_.begin() + ptrdiff_t(nodes), nodes_.end());
        return false;
    }

    /// `x*` between the elements of a non-atomic sequence: x, then (whitespace, x) as long as it matches.
    template <class F>
    void repeat(F &&x) {
        // The caller has skipped whitespace before the first x. Later rounds skip inside seq, so
        // spaces followed by no further x are given back.
        if (!seq(x))
            return;
        while (seq([&] { return skip(), x(); })) {
        }
    }

    bool whitespace() {
        if (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
            ++pos_;
            return true;
        }
        return false;
    }
    void skip() {
        if (!atomic_)
            while (whitespace()) {
            }
    }
    bool lit(std::string_view t) {
        if (s_.substr(pos_).starts_with(t)) {
            pos_ += t.size();
            return true;
        }
        return false;
    }
    bool range(char lo, char hi) {
        if (pos_ < s_.size() && s_[pos_] >= lo && s_[pos_] <= hi) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool digit() { return range('0', '9'); }

    // exp = { WHITESPACE* ~ term ~ (plus ~ term)* }
    bool exp() {
        return rule(Rule::exp, [&] {
            return seq([&] {
                skip();
                if (!term())
                    return false;
                skip();
                repeat([&] { return plus() && (skip(), term()); });
                return true;
            });
        });
    }
    // term = { factor ~ (mul ~ factor)* }
    bool term() {
        return rule(Rule::term, [&] {
            return seq([&] {
                if (!factor())
                    return false;
                skip();
                repeat([&] { return mul() && (skip(), factor()); });
                return true;
            });
        });
    }
    // factor = { power ~ ("^" ~ power)* }
    bool factor() {
        return rule(Rule::factor, [&] {
            return seq([&] {
                if (!power())
                    return false;
                skip();
                // "^" is a bare literal and leaves no node, so a factor has power children alone,
                // while exp and term alternate operands and operators.
                repeat([&] { return lit("^") && (skip(), power()); });
                return true;
            });
        });
    }
    // power = { real | nninteger | "(" ~ exp ~ ")" | unary_op ~ "(" ~ exp ~ ")" | "-" ~ power | id }
    bool power() {
        // At most 256 powers may be open: 255 nested parentheses around a number take 256 and
        // parse, one more pair fails.
        if (depth_ >= MAX_NESTING) {
            // Abandons the whole parse: a shallower alternative must not stand in for the deep one.
            if (!too_deep_)
                deepest_ = pos_;
            too_deep_ = true;
            return false;
        }
        ++depth_;
        bool ok = rule(Rule::power, [&] {
            // real comes first: nninteger would take the 12 of "12.5" and leave ".5" behind.
            if (real() || nninteger())
                return true;
            auto parenthesized = [&] { return lit("(") && (skip(), exp()) && (skip(), lit(")")); };
            // id comes last, since it would also match function names. For "sinx", unary_op takes
            // "sin", the parenthesis fails, seq goes back, and id reads the whole word.
            return seq(parenthesized) || seq([&] { return unary_op() && (skip(), parenthesized()); }) ||
                   seq([&] { return lit("-") && (skip(), power()); }) || id();
        });
        --depth_;
        return ok;
    }
    // plus = { "+" | "-" }
    bool plus() {
        return rule(Rule::plus, [&] { return lit("+") || lit("-"); });
    }
    // mul = { "*" | "/" }
    bool mul() {
        return rule(Rule::mul, [&] { return lit("*") || lit("/"); });
    }
    // unary_op = { "sin" | "cos" | "tan" | "exp" | "ln" | "sqrt" }
    bool unary_op() {
        return rule(Rule::unary_op, [&] {
            return lit("sin") || lit("cos") || lit("tan") || lit("exp") || lit("ln") || lit("sqrt");
        });
    }
    // real = @{ '0'..'9' ~ '0'..'9'* ~ "." ~ '0'..'9'* }
    bool real() {
        return atomic_rule(Rule::real, [&] {
            return seq([&] {
                if (!digit())
                    return false;
                while (digit()) {
                }
                if (!lit("."))
                    return false;
                while (digit()) {
                }
                return true;
            });
        });
    }
    // nninteger = @{ '1'..'9' ~ '0'..'9'* | "0" }
    bool nninteger() {
        return atomic_rule(Rule::nninteger, [&] {
            if (range('1', '9')) {
                while (digit()) {
                }
                return true;
            }
            return lit("0");
        });
    }
    // id = @{ 'a'..'z' ~ ('A'..'Z' | 'a'..'z' | '0'..'9' | "_")* }
    bool id() {
        return atomic_rule(Rule::id, [&] {
            if (!range('a', 'z'))
                return false;
            while (range('A', 'Z') || range('a', 'z') || digit() || lit("_")) {
            }
            return true;
        });
    }
};

/// Names joined as "a", "a or b", "a, b, or c".
std::string enumerate(const std::vector<Rule> &rules) {
    if (rules.size() == 1)
        return rule_name(rules[0]);
    if (rules.size() == 2)
        return std::string(rule_name(rules[0])) + " or " + rule_name(rules[1]);
    std::string s;
    for (size_t i = 0; i + 1 < rules.size(); ++i)
        s += std::string(rule_name(rules[i])) + ", ";
    return s + "or " + rule_name(rules.back());
}

bool is_utf8_continuation(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

double parse_literal(std::string_view digits) {
    // Fixes the decimal point to "." whatever locale the process has set; created once and kept
    // for the life of the process.
    static const locale_t C_LOCALE = newlocale(LC_ALL_MASK, "C", locale_t(0));
    // The copy ends the text after the literal; strtod_l on the full text of "1e5" would read
    // 100000 where the grammar has matched 1.
    std::string copy(digits);
    return strtod_l(copy.c_str(), nullptr, C_LOCALE);
}

NumericError division_by_zero() { return {NumericError::Kind::DivisionByZero, ""}; }

}  // namespace

const char *rule_name(Rule rule) { return RULE_NAMES[size_t(rule)]; }

std::string ParseFailure::report(std::string_view text) const {
    // Line and column (in characters) of the failure, a line break being "\n" or "\r\n".
    size_t line = 1, col = 1;
    for (size_t i = 0; i < pos && i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            ++line;
            col = 1;
        } else if (c == '\n') {
            ++line;
            col = 1;
        } else if (!is_utf8_continuation(c)) {
            // Continuation bytes are not counted, so a two-byte character moves the column by one.
            ++col;
        }
    }
    // The input line that holds the failure, without its line break; a failure on a line break shows it.
    size_t begin = text.rfind('\n', pos == 0 ? std::string_view::npos : pos - 1);
    // The search for the previous break started one byte before pos, so a failure on a "\n"
    // belongs to the line that this break ends.
    begin = (pos == 0 || begin == std::string_view::npos) ? 0 : begin + 1;
    size_t end = text.find('\n', pos);
    end = (text.empty() || end == std::string_view::npos || pos + 1 == text.size()) ? text.size() : end + 1;
    bool on_break = pos < text.size() && (text[pos] == '\n' || text[pos] == '\r');
    std::string shown;
    for (char c : text.substr(begin, end - begin)) {
        if (c == '\r' || c == '\n') {
            if (on_break)
                shown += c == '\r' ? "\u240d" : "\u240a";
        } else {
            shown += c;
        }
    }
    std::string underline;
    size_t chars = 0;
    for (char c : shown) {
        if (chars + 1 >= col)
            break;
        if (is_utf8_continuation(c))
            continue;
        // Tabs are copied so the caret lines up under the failing character; with col 3, two
        // characters of padding come before it.
        underline += c == '\t' ? '\t' : ' ';
        ++chars;
    }
    underline += "^---";

    std::string message;
    if (!custom_message.empty())
        message = custom_message;
    else if (!negatives.empty() && !positives.empty())
        message = "unexpected " + enumerate(negatives) + "; expected " + enumerate(positives);
    else if (!negatives.empty())
        message = "unexpected " + enumerate(negatives);
    else if (!positives.empty())
        message = "expected " + enumerate(positives);
    else
        message = "unknown parsing error";

    std::string number = std::to_string(line);
    // As wide as the line number, so the bars line up when it has several digits.
    std::string gutter(number.size(), ' ');
    return gutter + "--> " + number + ":" + std::to_string(col) + "\n" + gutter + " |\n" + number + " | " + shown +
           "\n" + gutter + " | " + underline + "\n" + gutter + " |\n" + gutter + " = " + message;
}

std::variant<ParseNode, ParseFailure> parse_exp(std::string_view text) { return ExprParser(text).parse(); }

std::string NumericError::to_string() const { return kind == Kind::DivisionByZero ? "DivisionByZero" : payload; }

// One-operand functions ignore b. Division by zero is the one arithmetic error returned; ln of 0
// gives -inf and sqrt of -1 gives NaN, as ordinary values. An operator not listed comes back as
// InvalidArgument with its text.
Numeric caculate(std::string_view op, double a, double b) {
    if (op == "+")
        return a + b;
    if (op == "-")
        return a - b;
    if (op == "*")
        return a * b;
    if (op == "/") {
        if (b == 0.0)
            return division_by_zero();
        return a / b;
    }
    if (op == "^")
        return std::pow(a, b);
    if (op == "sin")
        return std::sin(a);
    if (op == "cos")
        return std::cos(a);
    if (op == "tan")
        return std::tan(a);
    if (op == "exp")
        return std::exp(a);
    if (op == "ln")
        return std::log(a);
    if (op == "sqrt")
        return std::sqrt(a);
    return NumericError{NumericError::Kind::InvalidArgument, std::string(op)};
}

namespace {

// Operator, number and name nodes cover exactly their characters, which is why their text can be
// compared directly; exp, term and factor nodes may include spaces at the end.
std::string_view text_of(const ParseNode &node, std::string_view text) {
    return text.substr(node.start, node.end - node.start);
}

/// Folds `operand (operator operand)*` children left to right.
template <class Eval>
Numeric fold(const ParseNode &node, std::string_view text, Eval &&eval) {
    Numeric acc = eval(node.children[0]);
    // For "10-4-3" the children are 10, -, 4, -, 3: i = 1 gives 6 and i = 3 gives 3. An error in
    // acc ends the loop.
    for (size_t i = 1; acc.ok() && i + 1 < node.children.size(); i += 2) {
        Numeric rhs = eval(node.children[i + 1]);
        if (!rhs.ok())
            return rhs;
        acc = caculate(text_of(node.children[i], text), acc.value(), rhs.value());
    }
    return acc;
}

}  // namespace

Numeric eval_expr(const ParseNode &exp, std::string_view text, const Variables &vars) {
    return fold(exp, text, [&](const ParseNode &term) { return eval_term(term, text, vars); });
}

Numeric eval_term(const ParseNode &term, std::string_view text, const Variables &vars) {
    return fold(term, text, [&](const ParseNode &factor) { return eval_factor(factor, text, vars); });
}

Numeric eval_factor(const ParseNode &factor, std::string_view text, const Variables &vars) {
    Numeric acc = eval_power(factor.children[0], text, vars);
    // Steps by one because no operator nodes are present, and groups from the left: "2^3^2" gives
    // 8, then 64.
    for (size_t i = 1; acc.ok() && i < factor.children.size(); ++i) {
        Numeric rhs = eval_power(factor.children[i], text, vars);
        if (!rhs.ok())
            return rhs;
        acc = std::pow(acc.value(), rhs.value());
    }
    return acc;
}

Numeric eval_power(const ParseNode &power, std::string_view text, const Variables &vars) {
    const ParseNode &child = power.children[0];
    switch (child.rule) {
        case Rule::real:
        case Rule::nninteger:
            return parse_literal(text_of(child, text));
        case Rule::id: {
            // Names match whole: "pi2" is one id, and is not found when just "pi" is defined.
            auto it = vars.find(text_of(child, text));
            if (it == vars.end())
                return NumericError{NumericError::Kind::UndefinedVariable, std::string(text_of(child, text))};
            return it->second;
        }
        case Rule::exp:
            return eval_expr(child, text, vars);
        case Rule::unary_op: {
            Numeric v = eval_expr(power.children[1], text, vars);
            if (!v.ok())
                return v;
            return caculate(text_of(child, text), v.value(), 0.0);
        }
        case Rule::power: {
            Numeric v = eval_power(child, text, vars);
            if (!v.ok())
                return v;
            // The minus is part of the power node and so applies before "^": "-2^2" is (-2)^2 = 4.
            return -v.value();
        }
        default:
            // The parser builds no power with another kind of first child; a tree made by hand
            // could end here.
            return NumericError{NumericError::Kind::InvalidArgument, rule_name(child.rule)};
    }
}

Numeric evaluate(std::string_view text, const Variables &vars) {
    auto parsed = parse_exp(text);
    // The report is rendered here because it needs the text, which the failure itself does not
    // carry.
    if (auto *failure = std::get_if<ParseFailure>(&parsed))
        return NumericError{NumericError::Kind::ParseError, failure->report(text)};
    return eval_expr(std::get<ParseNode>(parsed), text, vars);
}

Numeric evaluate_with_pi(std::string_view text) {
    // Built on the first call and shared by later ones. "pi/2" evaluates to 1.5707963267948966,
    // while a name other than pi is an UndefinedVariable.
    static const Variables PI = {{"pi", 3.141592653589793}};
    return evaluate(text, PI);
}

}  // namespace morvane::param
