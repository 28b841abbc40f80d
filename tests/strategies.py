"""Hypothesis strategies shared by the tests."""

from hypothesis import strategies as st

from morvane import Circ, Gate


@st.composite
def random_circuits(draw, one_qubit_gates, two_qubit_gates=("cx", "cz", "swap"), max_qubits=4, min_len=0,
                    max_len=7):
    """Circuits of the named gates on 1..max_qubits qubits with a random trailing permutation."""
    n = draw(st.integers(1, max_qubits))
    instrs = []
    for _ in range(draw(st.integers(min_len, max_len))):
        if n >= 2 and draw(st.booleans()):
            a, b = draw(st.permutations(range(n)))[:2]
            instrs.append(Gate.from_name(draw(st.sampled_from(two_qubit_gates)))(a, b))
        else:
            instrs.append(Gate.from_name(draw(st.sampled_from(one_qubit_gates)))(draw(st.integers(0, n - 1))))
    return Circ(instrs, list(draw(st.permutations(range(n)))))
