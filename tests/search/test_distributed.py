"""The search on a Ray cluster (morvane.distributed and --ray): the files it writes are those of the single-process
run, byte for byte, for any shard count; a shard lost in the middle of a run changes nothing; Ctrl-C stops the
cluster's work; a bad address is a one-line error. The cluster is a head and two nodes on this machine, every
process bound to 127.0.0.1 without a dashboard."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

# Before Ray is imported: otherwise its processes listen on the machine's network address.
os.environ["RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER"] = "0"
ray = pytest.importorskip("ray")
from ray.cluster_utils import Cluster  # noqa: E402

import morvane  # noqa: E402
from morvane import distributed  # noqa: E402
from morvane.__main__ import main  # noqa: E402

LOOPBACK = "127.0.0.1"


@pytest.fixture(scope="module")
def cluster():
    head = {"num_cpus": 1, "include_dashboard": False, "node_ip_address": LOOPBACK}
    c = Cluster(initialize_head=True, head_node_args=head)
    for _ in range(2):
        c.add_node(num_cpus=1, node_ip_address=LOOPBACK)
    ray.init(address=c.address, log_to_driver=False, _node_ip_address=LOOPBACK)
    yield c
    ray.shutdown()
    c.shutdown()


def files(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir())}


def run_cli(folder, args):
    folder.mkdir()
    assert main(["-q", "-o", str(folder / "set.json"), *args]) == 0
    return files(folder)


@pytest.mark.parametrize(
    "gates, qubits, size, seed, shards, extra",
    [
        ("h,t,cx", 3, 5, 0, 1, ["--prove"]),
        ("h,t,cx", 3, 5, 0, 2, []),
        ("h,x,t,cx", 2, 6, 1, 3, ["--swaps"]),
        ("h,s,cz", 3, 4, 3, 5, []),
        ("t,cx", 2, 6, 7, 5, ["--prove"]),
        ("h,t", 1, 7, 4, 3, []),
        ("h,t,cx", 3, 0, 2, 2, []),
    ],
)
def test_cluster_writes_the_single_process_files(cluster, tmp_path, gates, qubits, size, seed, shards, extra):
    args = ["--gates", gates, "-n", str(qubits), "-m", str(size), "--seed", str(seed), *extra]
    alone = run_cli(tmp_path / "alone", args)
    spread = run_cli(tmp_path / "spread", [*args, "--ray", cluster.address, "--shards", str(shards)])
    assert spread == alone


@pytest.mark.parametrize("shards", [1, 2, 3, 5])
def test_every_class_and_counter_matches_the_raw_map(cluster, shards):
    gates = [morvane.Gate.from_name(g) for g in ("h", "t", "cx")]
    raw, counts = morvane.RawECCs.generate(morvane.Evaluator(3, 9), gates, 4)
    eccs, spread_counts = distributed.generate(3, gates, 4, seed=9, shards=shards, filter_single=False)
    assert spread_counts == counts
    assert eccs == raw.simplify()


def test_progress_reports_every_level(cluster):
    reports = []
    distributed.generate(2, ["h", "cx"], 3, seed=1, shards=2, progress=reports.append)
    assert [r.level for r in reports] == [0, 1, 2]
    assert reports[0].frontier == 1 and all(r.bytes_in_flight > 0 for r in reports)
    assert reports[-1].classes == len(morvane.RawECCs.generate(
        morvane.Evaluator(2, 1), [morvane.Gate.from_name("h"), morvane.Gate.from_name("cx")], 3)[0].simplify())
    assert str(reports[1]).startswith("level 1: ")


@pytest.mark.parametrize("delay", [None, 0.05], ids=["between levels", "during a level"])
def test_a_shard_killed_in_the_middle_of_a_run_is_rebuilt(cluster, delay):
    pids = {}

    def kill(search, report):
        if report.level == 2:
            pids["killed"] = search.shard_pid(1)
            if delay is None:
                os.kill(pids["killed"], signal.SIGKILL)
            else:
                threading.Timer(delay, os.kill, (pids["killed"], signal.SIGKILL)).start()
        if report.level == 4:
            pids["after"] = search.shard_pid(1)

    gates = [morvane.Gate.from_name(g) for g in ("h", "t", "cx")]
    eccs, counts = distributed.Search(3, gates, 5, seed=5, shards=3, on_level=kill).run()
    raw, single_counts = morvane.RawECCs.generate(morvane.Evaluator(3, 5), gates, 5)
    assert pids["after"] != pids["killed"]
    assert counts == single_counts
    assert eccs == raw.simplify(filter_single=True)


def test_interrupt_stops_the_shards(cluster):
    shards = []

    def interrupt(search, report):
        shards.extend(search.shards)
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        distributed.Search(3, ["h", "t", "cx"], 5, seed=0, shards=2, on_level=interrupt).run()
    # A kill reaches the actor some time after the call that asks for it: a call made at once may still be answered.
    deadline = time.monotonic() + 30
    for shard in shards:
        with pytest.raises(ray.exceptions.RayActorError):
            while time.monotonic() < deadline:
                ray.get(shard.pid.remote(), timeout=30)
                time.sleep(0.1)


def test_command_line_joins_the_cluster_of_ray_address(cluster, tmp_path):
    env = dict(os.environ, RAY_ADDRESS=cluster.address, RAY_ENABLE_WINDOWS_OR_OSX_CLUSTER="0")
    args = [sys.executable, "-m", "morvane", "-n", "2", "-m", "4", "--gates", "h,t,cx"]
    result = subprocess.run([*args, "--ray", "auto", "--shards", "2"], cwd=tmp_path, env=env, capture_output=True,
                            text=True, timeout=300)
    assert result.returncode == 0, result.stderr
    assert "level 3: " in result.stdout
    spread = files(tmp_path)
    (tmp_path / "alone").mkdir()
    assert subprocess.run(args, cwd=tmp_path / "alone", capture_output=True).returncode == 0
    assert files(tmp_path / "alone") == spread


@pytest.mark.parametrize(
    "args, message",
    [
        (["--ray", f"{LOOPBACK}:1"], f"cannot reach the Ray cluster at {LOOPBACK}:1"),
        (["--ray", "nonsense"], "Ray address must be HOST:PORT, 'auto' or 'local', got 'nonsense'"),
        (["--ray", f"{LOOPBACK}:99999"], "Ray address must be HOST:PORT"),
        (["--ray", "auto"], "Ray address 'auto' needs the RAY_ADDRESS environment variable"),
        (["--shards", "2"], "--shards needs --ray"),
        (["--ray", "local", "--shards", "0"], "shard count must be at least 1, got 0"),
        (["--from-eccs", "set.bin", "--ray", "local"], "--from-eccs cannot be combined with --ray"),
    ],
)
def test_bad_cluster_options_fail_with_one_line(tmp_path, monkeypatch, capsys, args, message):
    monkeypatch.delenv("RAY_ADDRESS", raising=False)
    monkeypatch.chdir(tmp_path)
    assert main(args) == 1
    err = capsys.readouterr().err
    assert err.startswith("morvane: error: ") and message in err and err.count("\n") == 1, err
    assert list(tmp_path.iterdir()) == []


def test_only_built_in_gates_reach_the_cluster(cluster):
    import numpy as np

    r = 0.6
    mine = morvane.Gate("mine", [], np.array([[r, -0.8], [0.8, r]], dtype=complex))
    with pytest.raises(ValueError, match="'mine' is not a built-in gate"):
        distributed.generate(1, [mine], 2)
