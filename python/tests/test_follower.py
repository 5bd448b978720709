"""vessand.Follower: the file at a path, swapped as new ones are renamed onto it."""

import json
import time

import pytest
import vessand

from conftest import publish, snapshot_bytes

DEADLINE = 20  # seconds to wait for the follower to see a rename


def items(version, n=50):
    return [(f"S{i:03d}".encode(), json.dumps({"sku": f"S{i:03d}", "v": version}).encode())
            for i in range(n)]


def wait_for(condition):
    end = time.monotonic() + DEADLINE
    while not condition():
        if time.monotonic() > end:
            pytest.fail("the follower did not see the change in time")
        time.sleep(0.01)


def test_lookups_match_the_library(lib, synthetic):
    h = lib.open(synthetic)
    f = lib.follower_open(synthetic)
    try:
        wanted = [sku for sku, _ in lib.items(h)][::7]
        wanted += [b"", b"B" * 33, b"B0000000\x00", b"B000000Z", b"B00000000"]
        with vessand.Follower(synthetic) as follow:
            assert follow.swaps == 1 and follow.failures == 0 and follow.last_error is None
            assert follow.tenant == "default" and len(follow) == lib.count(h)
            for sku in wanted:
                want = lib.follower_copy(f, sku)
                assert want == lib.get(h, sku)
                for key in (sku, sku.decode()):
                    assert follow.get_json(key) == want
                    assert (key in follow) == (want is not None)
                    got = follow.get(key)
                    assert repr(got) == repr(None if want is None else json.loads(want))
            got = list(follow)
            assert [(s.encode(), p) for s, p in got] == [(s, json.loads(j)) for s, j in lib.items(h)]
    finally:
        lib.c.vessand_follower_close(f)
        lib.close(h)


def test_a_long_projection_is_copied_whole(tmp_path):
    path = tmp_path / "big.bin"
    big = json.dumps({"sku": "A", "title": "x" * 100_000}).encode()
    publish(path, snapshot_bytes([(b"A", big)]))
    with vessand.Follower(path) as follow:
        assert follow.get_json("A") == big
        assert follow.get("A") == json.loads(big)


def test_picks_up_renamed_files_and_refuses_bad_ones(tmp_path):
    path = tmp_path / "shop.bin"
    with vessand.Follower(path, grace_seconds=0.05) as follow:
        # Nothing there yet.
        assert follow.swaps == 0 and len(follow) == 0 and follow.tenant is None
        assert follow.get("S000") is None and "S000" not in follow and list(follow) == []

        publish(path, snapshot_bytes(items(1), tenant=b"shop"))
        wait_for(lambda: follow.swaps == 1)
        assert follow.get("S000") == {"sku": "S000", "v": 1} and follow.tenant == "shop"

        # An iteration keeps the file it began on through a swap.
        it = iter(follow)
        first = next(it)
        publish(path, snapshot_bytes(items(2, n=60)))
        wait_for(lambda: follow.swaps == 2)
        assert follow.get("S000") == {"sku": "S000", "v": 2} and len(follow) == 60
        rest = list(it)
        assert [first] + rest == [(s.decode(), json.loads(j)) for s, j in items(1)]

        # A bad file is refused; the good one keeps serving.
        publish(path, b"XPCSJV02" + snapshot_bytes(items(3))[8:])
        wait_for(lambda: follow.failures == 1)
        assert "bad magic" in follow.last_error
        assert follow.swaps == 2 and follow.get("S000") == {"sku": "S000", "v": 2}

        publish(path, snapshot_bytes(items(4)))
        wait_for(lambda: follow.swaps == 3)
        assert follow.get("S001") == {"sku": "S001", "v": 4}
        assert "bad magic" in follow.last_error  # the last failure stays on record


def test_open_errors(lib, tmp_path):
    missing = tmp_path / "no-such-dir" / "shop.bin"
    with pytest.raises(vessand.SnapshotError) as e:
        vessand.Follower(missing)
    with pytest.raises(Exception) as c:
        lib.follower_open(missing)
    assert str(e.value) == str(c.value)
    for grace in (-1, float("nan"), float("inf"), 1e12):
        with pytest.raises(ValueError):
            vessand.Follower(tmp_path / "shop.bin", grace_seconds=grace)
    with pytest.raises(TypeError):
        vessand.Follower(tmp_path / "shop.bin", grace_seconds="30")


def test_closed_follower_raises_value_error(synthetic):
    follow = vessand.Follower(synthetic)
    it = iter(follow)
    assert next(it)[0] == "B0000000"
    follow.close()
    follow.close()
    assert follow.closed and "closed" in repr(follow)
    for use in (lambda: follow.get("B0000001"), lambda: follow.get_json("B0000001"),
                lambda: "B0000001" in follow, lambda: len(follow), lambda: follow.tenant,
                lambda: follow.swaps, lambda: follow.failures, lambda: follow.last_error,
                lambda: iter(follow), lambda: next(it), lambda: follow.__enter__()):
        with pytest.raises(ValueError, match="closed"):
            use()
    with vessand.Follower(synthetic) as follow:
        assert follow.get("B0000001") is not None
    assert follow.closed
