"""The names of the built-in gates."""

# The gate table as the module starts it, by display name: what the command line's --gates
# accepts, and the gates that every process of a cluster knows by the same handles.
BUILTIN_GATES = ("i", "h", "x", "z", "y", "s", "sdg", "t", "tdg", "cx", "cz", "cy", "cs", "csdg", "swap", "t1/2",
                 "tdg1/2", "rz(pi/3)", "rz(-pi/3)", "rz(pi/5)", "rz(-pi/5)", "rz(pi/16)", "rz(-pi/16)")
