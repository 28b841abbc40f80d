"""The search, its simplification and the checks of an ECC set use every core, and their results do not depend on
the number of threads: the same evaluator gives the same counters, progress lines, classes and file bytes with one
thread as with two. The thread count is switched in-process through the OpenMP runtime that the module uses."""

import pytest

from morvane import ECCs, Evaluator, Gate, RawECCs


@pytest.mark.parametrize(
    "names, n, max_size, naive",
    [
        ("h,t,cx", 3, 5, False),
        ("h,x,t,cx", 2, 6, False),
        ("h,s,cz", 3, 4, False),
        ("h,t,cx", 4, 3, False),
        ("h,t,cx", 3, 4, True),
    ],
)
def test_one_and_two_threads_give_the_same_results_and_files(tmp_path, capfd, threads, names, n, max_size, naive):
    gates = [Gate.from_name(g) for g in names.split(",")]
    ev = Evaluator(n)
    runs = {}
    for count in (1, 2):
        threads(count)
        capfd.readouterr()
        generate = RawECCs.generate_naive if naive else RawECCs.generate
        raw, counters = generate(ev, gates, max_size)
        progress = capfd.readouterr().out
        eccs = raw.simplify()
        filtered = raw.simplify(filter_single=True)
        assert filtered == eccs.filter_single()
        filtered.dump_postcard(str(tmp_path / f"{count}.bin"))
        filtered.dump_quartz(str(tmp_path / f"{count}.json"))
        failed = [str(e) for e in eccs.check()]
        runs[count] = (counters, progress, eccs, failed, (tmp_path / f"{count}.bin").read_bytes(),
                       (tmp_path / f"{count}.json").read_bytes())
    one, two = runs[1], runs[2]
    assert one[0] == two[0]
    assert one[1] == two[1]
    assert one[2] == two[2]
    assert one[3] == two[3] == []
    assert one[4] == two[4]
    assert one[5] == two[5]
    assert len(one[2].filter_single()) > 10
    assert ECCs.from_postcard(str(tmp_path / "2.bin")) == one[2].filter_single()
