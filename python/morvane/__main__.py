"""Command line of morvane: `python -m morvane` (or the `morvane` script)."""

from __future__ import annotations

import argparse
import sys

import morvane


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="morvane", description="Show the built-in gate table.")
    parser.parse_args(argv)
    print("morvane built-in gates:")
    for name in ["i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap", "t1/2",
                 "tdg1/2", "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)"]:
        g = morvane.Gate.from_name(name)
        print(f"  {str(g):<10} {g.nqargs} qubit(s), adjoint {g.adjoint()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
