"""Parameter expressions, evaluated through `Gate.params_f`."""

import cmath
import itertools
import math

import pytest

from morvane import Gate

_fresh = itertools.count()


def gate_with(*params):
    """A new one-qubit gate carrying `params`: each call gets a phase unlike any other gate's."""
    k = next(_fresh)
    return Gate(f"param{k}", list(params), [[1, 0], [0, cmath.exp(1j * (2.0 + 1e-3 * k))]])


def value(text):
    [v] = gate_with(text).params_f
    return v


def error(text):
    with pytest.raises(ValueError) as info:
        gate_with(text).params_f
    return str(info.value)


@pytest.mark.parametrize(
    "text, expected",
    [
        ("pi/4", 0.7853981633974483),
        ("  pi/4", 0.7853981633974483),
        ("2 * pi", 2 * math.pi),
        ("(1+2)*3", 9.0),
        ("-(pi/8)", -math.pi / 8),
        ("sin(pi/2)", 1.0),
        ("sin (0)", 0.0),
        ("cos(0) + tan(0)", 1.0),
        ("exp(0)", 1.0),
        ("exp(1)", math.e),
        ("sqrt(4) * ln(1)", 0.0),
        ("2^3^2", 64.0),
        ("-2^2", 4.0),
        ("2^-1", 0.5),
        ("10 - 2 - 3", 5.0),
        ("8 / 2 / 2", 2.0),
        ("1 + 2 * 3", 7.0),
        ("2 * 3 ^ 2", 18.0),
        ("-1-2", -3.0),
        ("- 2", -2.0),
        ("--2", 2.0),
        ("1.5", 1.5),
        ("1.", 1.0),
        ("0.1", 0.1),
        ("05", 0.0),
        ("1 2", 1.0),
        ("1+", 1.0),
        ("pi)", math.pi),
        ("1e5", 1.0),
        ("\t\n\r pi", math.pi),
        ("1\n+\n2", 3.0),
        ("1" + "0" * 400, math.inf),
        ("10^400", math.inf),
        ("ln(0)", -math.inf),
        ("1/sqrt(-1) + 1", None),
    ],
)
def test_values(text, expected):
    v = value(text)
    if expected is None:
        assert math.isnan(v)
    else:
        assert v == expected


def test_nan_and_rounding():
    assert math.isnan(value("sqrt(-1)"))
    assert math.isnan(value("(-8)^(1/3)"))
    assert value("sqrt(2)^2") == pytest.approx(2.0)
    assert math.copysign(1.0, value("-0")) == -1.0


@pytest.mark.parametrize(
    "text, message",
    [
        ("1/0", "DivisionByZero"),
        ("1/(2-2)", "DivisionByZero"),
        ("0/0", "DivisionByZero"),
        ("1/-0", "DivisionByZero"),
        ("1/0.0 + x", "DivisionByZero"),
        ("x", "x"),
        ("pI", "pI"),
        ("exp", "exp"),
        ("sin", "sin"),
        ("sin(", "sin"),
        ("x + 1/0", "x"),
        ("2^y1_Z", "y1_Z"),
    ],
)
def test_evaluation_errors(text, message):
    assert error(text) == message


@pytest.mark.parametrize(
    "text, report",
    [
        (".5", [" --> 1:1", "  |", "1 | .5", "  | ^---", "  |", "  = expected power"]),
        ("", [" --> 1:1", "  |", "1 | ", "  | ^---", "  |", "  = expected power"]),
        ("   ", [" --> 1:4", "  |", "1 |    ", "  |    ^---", "  |", "  = expected power"]),
        ("Pi", [" --> 1:1", "  |", "1 | Pi", "  | ^---", "  |", "  = expected power"]),
        ("(1+", [" --> 1:4", "  |", "1 | (1+", "  |    ^---", "  |", "  = expected power"]),
        ("-", [" --> 1:2", "  |", "1 | -", "  |  ^---", "  |", "  = expected power"]),
        ("\n\n\t.5", [" --> 3:2", "  |", "3 | \t.5", "  | \t^---", "  |", "  = expected power"]),
        ("\r\n é", [" --> 2:2", "  |", "2 |  é", "  |  ^---", "  |", "  = expected power"]),
        ("\n" * 9 + "?", ["  --> 10:1", "   |", "10 | ?", "   | ^---", "   |", "   = expected power"]),
    ],
)
def test_parse_error_reports(text, report):
    assert error(text) == "\n".join(report)


def test_nesting_limit():
    assert value("(" * 255 + "1" + ")" * 255) == 1.0
    assert value("-" * 255 + "1") == -1.0
    assert error("(" * 300 + "1" + ")" * 300).endswith("= expression nested more than 256 levels deep")
    assert error("1 + " + "-" * 1000 + "1").endswith("= expression nested more than 256 levels deep")


def test_params_f_evaluates_every_parameter_in_order():
    assert gate_with("pi/2", "-pi/4", "3").params_f == [math.pi / 2, -math.pi / 4, 3.0]
    assert gate_with().params_f == []
    assert Gate.from_name("h").params_f == []
    assert Gate.from_name("rz(-pi/5)").params_f == [-math.pi / 5]


def test_first_error_is_raised_and_params_stay_text():
    g = gate_with("pi/2", "x", "1/0")
    with pytest.raises(ValueError, match="^x$"):
        g.params_f
    assert g.params == ["pi/2", "x", "1/0"]
