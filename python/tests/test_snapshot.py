"""vessand.Snapshot against libvessand's own answers on the same files."""

import gc
import json
import pathlib
import threading

import pytest
import vessand

from conftest import (HEADER_SIZE, base_bytes, delta_frame, header, publish, record,
                      snapshot_bytes)


def same(a, b):
    """Equal and of the same types all the way down (True == 1 would pass ==)."""
    return repr(a) == repr(b)


# A hand-made file with the keys lookups go wrong on.
ODD_ITEMS = [
    (b"A", b'{"sku":"A","price_inc_vat":1}'),
    (b"AB", b'{"sku":"AB","price_inc_vat":2}'),
    (b"AC", b'{"sku":"AC","price_inc_vat":3}'),  # differs from AB in its last byte
    (b"K" * 32, b'{"sku":"KKKK","price_inc_vat":32}'),  # fills the field
    ("caf\u00e9".encode(), '{"sku":"caf\u00e9"}'.encode()),
    (b"\xff\xfe", b'{"sku":"not UTF-8"}'),
]


@pytest.fixture
def odd(tmp_path):
    path = tmp_path / "odd.bin"
    publish(path, snapshot_bytes(ODD_ITEMS, tenant=b"shop-\xe9"))
    return path


def test_every_lookup_matches_the_library(lib, synthetic, odd):
    for path in (synthetic, odd):
        h = lib.open(path)
        try:
            stored = lib.items(h)
            wanted = [sku for sku, _ in stored]
            # Misses: empty, over-long, the last byte changed, a trailing
            # zero byte (never stored), a prefix and an extension of a key.
            wanted += [b"", b"K" * 33, b"A\x00", b"B0000000\x00", b"B000000", b"B00000000",
                       b"B000000Z", b"AD", b"\x00"]
            with vessand.Snapshot(path) as snap:
                assert len(snap) == lib.count(h)
                for sku in wanted:
                    want = lib.get(h, sku)
                    forms = [sku]
                    try:
                        forms.append(sku.decode())
                    except UnicodeDecodeError:
                        pass
                    for key in forms:
                        assert snap.get_json(key) == want, key
                        assert (key in snap) == (want is not None), key
                        got = snap.get(key)
                        assert same(got, None if want is None else json.loads(want)), key
        finally:
            lib.close(h)


def test_iteration_is_the_library_s_in_sku_order(lib, synthetic, odd):
    for path in (synthetic, odd):
        h = lib.open(path)
        try:
            expected = lib.items(h)
        finally:
            lib.close(h)
        with vessand.Snapshot(path) as snap:
            got = list(snap)
        assert [sku for sku, _ in expected] == sorted(sku for sku, _ in expected)
        assert len(got) == len(expected)
        for (sku, projection), (want_sku, want_json) in zip(got, expected):
            try:
                assert sku == want_sku.decode() and type(sku) is str
            except UnicodeDecodeError:
                assert sku == want_sku and type(sku) is bytes  # not UTF-8: bytes
            assert same(projection, json.loads(want_json))


def test_tenant_and_length(lib, synthetic, odd):
    with vessand.Snapshot(synthetic) as snap:
        assert snap.tenant == "default"
        assert len(snap) == 1000
    with vessand.Snapshot(odd) as snap:
        # Not UTF-8: decoded as file names are (os.fsdecode).
        assert snap.tenant == "shop-\udce9"
        assert len(snap) == len(ODD_ITEMS)


def test_tenant_edge_lengths(tmp_path):
    cases = [(b"t" * 32, "t" * 32), (b"", ""), (b"\x00" * 32, "")]
    for i, (stored, expected) in enumerate(cases):
        path = tmp_path / f"t{i}.bin"
        publish(path, snapshot_bytes([(b"A", b"{}")], tenant=stored))
        with vessand.Snapshot(path) as snap:
            assert snap.tenant == expected


def test_an_empty_snapshot(tmp_path):
    path = tmp_path / "empty.bin"
    publish(path, snapshot_bytes([]))
    with vessand.Snapshot(path) as snap:
        assert len(snap) == 0 and list(snap) == []
        assert snap.get("A") is None and snap.get_json(b"A") is None and "A" not in snap


def test_a_base_and_its_delta_read_as_one_snapshot(lib, tmp_path):
    path = tmp_path / "shop.bin"
    publish(path, base_bytes([(b"A", b'{"sku":"A","v":0}'), (b"B", b'{"sku":"B","v":0}'),
                              (b"C", b'{"sku":"C","v":0}')], delta_seq=0))
    publish(tmp_path / "shop.delta.bin",
            delta_frame(1, [(b"A", b""), (b"B", b'{"sku":"B","v":1}')])
            + delta_frame(2, [(b"D", b'{"sku":"D","v":2}')]))
    h = lib.open(path)
    try:
        expected = lib.items(h)
    finally:
        lib.close(h)
    with vessand.Snapshot(path) as snap:
        assert len(snap) == 3
        assert "A" not in snap and snap.get("A") is None
        assert snap.get("B") == {"sku": "B", "v": 1}
        assert snap.get_json("D") == b'{"sku":"D","v":2}'
        assert [sku for sku, _ in snap] == ["B", "C", "D"]
        assert [(sku.encode(), json.dumps(p, separators=(",", ":")).encode())
                for sku, p in snap] == expected


def test_paths_and_sku_types(synthetic):
    for path in (synthetic, str(synthetic), bytes(synthetic), pathlib.PurePath(synthetic)):
        with vessand.Snapshot(path) as snap:
            assert snap.get(sku="B0000001")["sku"] == "B0000001"
            assert snap.get_json(sku=b"B0000001") == snap.get_json("B0000001")
    with vessand.Snapshot(synthetic) as snap:
        for bad in (1, None, bytearray(b"B0000001"), ["B0000001"]):
            for call in (snap.get, snap.get_json, snap.__contains__):
                with pytest.raises(TypeError):
                    call(bad)
        with pytest.raises(UnicodeEncodeError):
            snap.get("\ud800")  # a str with no UTF-8 form
        with pytest.raises(TypeError):
            snap.get()
        with pytest.raises(TypeError):
            snap.get("a", "b")
        with pytest.raises(TypeError):
            snap.get(key="a")
    with pytest.raises(TypeError):
        vessand.Snapshot(42)
    with pytest.raises(ValueError):
        vessand.Snapshot("a\x00b")


def hostile_files():
    """(name, file bytes, a phrase of the expected message)."""
    good = snapshot_bytes([(b"A", b'{"sku":"A"}'), (b"B", b'{"sku":"B"}')])
    blob_end = HEADER_SIZE + 22  # both blobs
    one = b'{"sku":"A"}'
    return [
        ("empty", b"", "truncated"),
        ("short of a header", good[:71], "truncated"),
        ("cut in the records", good[:-1], "truncated"),
        ("bad magic", b"XPCSJV02" + good[8:], "bad magic"),
        ("version 3", good[:8] + b"\x03" + good[9:], "version"),
        ("blobStart 0", header(2, blob_end, blob_start=0) + good[HEADER_SIZE:], "blobStart"),
        ("count overflows", header(1 << 62, blob_end) + good[HEADER_SIZE:], "overflow"),
        ("records past the end", header(1, HEADER_SIZE), "truncated"),
        ("blob past the end",
         header(1, HEADER_SIZE + len(one)) + one + record(b"A", HEADER_SIZE, len(one) + 100),
         "points past file"),
        ("blob offset far out",
         header(1, HEADER_SIZE + len(one)) + one + record(b"A", 1 << 63, 1), "points past file"),
    ]


HOSTILE = hostile_files()


@pytest.mark.parametrize("name,data,phrase", HOSTILE, ids=[case[0] for case in HOSTILE])
def test_hostile_files_raise_the_library_s_message(lib, tmp_path, name, data, phrase):
    path = tmp_path / "hostile.bin"
    path.write_bytes(data)
    expected = lib.open_error(path)
    assert phrase in expected
    with pytest.raises(vessand.SnapshotError) as e:
        vessand.Snapshot(path)
    assert str(e.value) == expected
    assert isinstance(e.value, Exception) and not isinstance(e.value, ValueError)


def test_unreadable_paths(lib, tmp_path):
    for path in (tmp_path / "missing.bin", tmp_path):
        with pytest.raises(vessand.SnapshotError) as e:
            vessand.Snapshot(path)
        assert str(e.value) == lib.open_error(path)


def test_a_stored_text_that_is_not_json(tmp_path):
    path = tmp_path / "bad.bin"
    publish(path, snapshot_bytes([(b"A", b""), (b"B", b'{"a":'), (b"C", b"[1,2]")]))
    with vessand.Snapshot(path) as snap:
        for sku in ("A", "B"):
            assert snap.get_json(sku) is not None
            with pytest.raises(vessand.SnapshotError) as e:
                snap.get(sku)
            assert isinstance(e.value.__cause__, json.JSONDecodeError)
            assert repr(sku) in str(e.value)
        assert snap.get("C") == [1, 2]  # whatever json.loads gives
        with pytest.raises(vessand.SnapshotError):
            list(snap)


def test_closed_snapshot_raises_value_error(synthetic):
    snap = vessand.Snapshot(synthetic)
    it = iter(snap)
    assert next(it)[0] == "B0000000"
    assert not snap.closed
    snap.close()
    snap.close()  # again: nothing
    assert snap.closed and "closed" in repr(snap)
    for use in (lambda: snap.get("B0000001"), lambda: snap.get_json("B0000001"),
                lambda: "B0000001" in snap, lambda: len(snap), lambda: snap.tenant,
                lambda: iter(snap).__next__(), lambda: next(it), lambda: snap.__enter__()):
        with pytest.raises(ValueError, match="closed"):
            use()


def test_with_closes(synthetic):
    with vessand.Snapshot(synthetic) as snap:
        assert snap.get("B0000001") is not None
    assert snap.closed
    with pytest.raises(ValueError):
        snap.get("B0000001")
    with pytest.raises(RuntimeError):
        with vessand.Snapshot(synthetic) as snap:
            raise RuntimeError("not swallowed")
    assert snap.closed


def test_keeps_the_file_it_opened(tmp_path):
    path = tmp_path / "s.bin"
    publish(path, snapshot_bytes([(b"A", b'{"v":1}')]))
    with vessand.Snapshot(path) as snap:
        publish(path, snapshot_bytes([(b"A", b'{"v":2}')]))
        assert snap.get("A") == {"v": 1}


class CloseOnCollect:
    """Cyclic garbage whose finalizer closes a snapshot: the collector runs it
    inside whatever call happens to allocate at the time."""

    def __init__(self, target):
        self.target = target
        self.me = self

    def __del__(self):
        self.target.close()


def test_close_from_a_finalizer_inside_a_read(synthetic):
    # Making a dict can start the cyclic collector, whose finalizers run any
    # Python code, here a close() of the snapshot being read: after the
    # lookup, before its text is read. The read in progress finishes on its
    # file, later ones raise ValueError; nothing crashes. The collector is
    # set up so that the dict of the projection is what starts it.
    for step in ("get", "next"):
        snap = vessand.Snapshot(synthetic)
        it = iter(snap)
        read = (lambda: snap.get("B0000001")) if step == "get" else (lambda: next(it))
        old = gc.get_threshold()
        gc.disable()
        try:
            gc.collect()
            hold = [{} for _ in range(1000)]  # no free dict left to reuse
            CloseOnCollect(snap)
            gc.set_threshold(1)
            gc.enable()
            first = read()
        finally:
            gc.enable()
            gc.set_threshold(*old)
        del hold
        assert snap.closed, step
        assert first is not None
        with pytest.raises(ValueError):
            read()


def test_threads_share_a_snapshot_and_one_closes_it(synthetic):
    snap = vessand.Snapshot(synthetic)
    skus = [f"B{i:07d}" for i in range(1000)]
    errors = []
    started = threading.Barrier(5)

    def reader():
        started.wait()
        try:
            while True:
                for sku in skus:
                    assert snap.get(sku)["sku"] == sku
                    assert snap.get_json(sku) is not None
        except ValueError:
            pass  # closed under it: the end
        except Exception as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=reader) for _ in range(4)]
    for t in threads:
        t.start()
    started.wait()
    for _ in range(3):
        assert sum(1 for _ in snap) == 1000
    snap.close()
    for t in threads:
        t.join()
    assert errors == []


def test_module_example_runs(synthetic, tmp_path, monkeypatch, capsys):
    example = vessand.__doc__.split("\n\n    import vessand")[1].split("\n\nSKUs are")[0]
    code = "import vessand" + "\n".join(line[4:] for line in example.split("\n"))
    (tmp_path / "out").mkdir()
    (tmp_path / "out" / "default.bin").write_bytes(synthetic.read_bytes())
    monkeypatch.chdir(tmp_path)
    exec(compile(code, "example", "exec"), {})
    out = capsys.readouterr().out
    assert out.startswith("default 1000\n{'id': 'sku:B0000000'")


def test_objects_made_without_init_raise_type_error():
    for cls in (vessand.Snapshot, vessand.Follower, vessand.SnapshotIterator,
                vessand.FollowerIterator):
        o = cls.__new__(cls)
        uses = [lambda: next(o)] if "Iterator" in cls.__name__ else [
            lambda: o.get("x"), lambda: o.get_json("x"), lambda: "x" in o, lambda: len(o),
            lambda: o.tenant, lambda: iter(o), lambda: o.close(), lambda: repr(o),
            lambda: o.__enter__(), lambda: cls.close(42)]
        for use in uses:
            with pytest.raises(TypeError):
                use()
