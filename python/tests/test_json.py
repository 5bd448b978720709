"""get() builds its dict from the JSON text without json.loads when it can:
whatever the text, the result must be exactly json.loads's (same members,
order, values and types), or SnapshotError from json.loads's error."""

import json
import random

import pytest
import vessand

from conftest import publish, snapshot_bytes

TEXTS = [
    # the flat form every projection has
    b'{"id":"sku:A1","sku":"A1","price_inc_vat":1999,"inventory_tracked":true,'
    b'"drop_ship":false,"category":null}',
    b"{}",
    b" \t\r\n{ \t\r\n} \t\r\n",
    b'{ "a" : 1 , "b" :\n"x"\t}',
    b'{"":""}',
    # escapes
    b'{"s":"\\"\\\\\\/\\b\\f\\n\\r\\t"}',
    b'{"s":"\\u0041\\u00e9\\u20ac\\u0000\\u001f\\u007f"}',
    b'{"s":"\\u003cb\\u003e\\u0026\\u2028\\u2029"}',
    b'{"s":"\\ud83d\\ude00 \\uD83D\\uDE00"}',  # a surrogate pair, either case
    b'{"s":"\\ud800"}',  # lone high surrogate
    b'{"s":"\\udc00x"}',  # lone low surrogate
    b'{"s":"\\ud800\\u0041"}',  # high, then no low: both kept
    b'{"s":"\\ud800\\ud800\\udc00"}',  # high, then a pair
    b'{"s":"\\udc00\\ud800"}',  # low before high: no pair
    b'{"s":"a\\ud83d"}',
    b'{"k\\u00e9y":1,"\\u0041":2}',  # escaped keys
    # raw UTF-8, alone and beside escapes
    '{"s":"caf\u00e9 \u20ac \U0001f600","k\u00e9y":"\u00e9"}'.encode(),
    '{"s":"\u00e9\\n\U0001f600\\u00e9"}'.encode(),
    b'{"s":"\x7f"}',
    # integers: within 18 digits, and beyond (json.loads's to read)
    b'{"a":0,"b":-0,"c":-1,"d":123456789012345678,"e":-999999999999999999}',
    b'{"a":1234567890123456789,"b":9223372036854775807,"c":9223372036854775808}',
    b'{"a":-9223372036854775808,"b":-9223372036854775809,"c":100000000000000000000000000000}',
    # other values: json.loads's to read
    b'{"a":1.5,"b":1e3,"c":1E+2,"d":-0.0,"e":0.1e-2}',
    b'{"a":NaN,"b":Infinity,"c":-Infinity}',
    b'{"a":{"b":1},"c":[1,"x",null]}',
    b'{"a":[]}',
    # duplicate keys: the last value, in the first place
    b'{"a":1,"b":2,"a":3}',
    b'{"a":1,"a":"x","a":null}',
    # not an object at all
    b'[1,2]',
    b'"text"',
    b"12",
    b"null",
    # a byte order mark and encodings json.loads detects
    b'\xef\xbb\xbf{"a":1}',
    '{"a":1}'.encode("utf-16-le"),
    '{"a":"\u00e9"}'.encode("utf-16"),
    # UTF-8 that Python's strict decoder refuses but json.loads (surrogatepass) takes
    b'{"s":"\xed\xa0\x80"}',
]

BROKEN = [
    b"",
    b"{",
    b'{"a"}',
    b'{"a":}',
    b'{"a":1,}',
    b'{,"a":1}',
    b'{"a":1}x',
    b'{"a":1}{}',
    b'{"a":01}',
    b'{"a":1.}',
    b'{"a":1e}',
    b'{"a":-}',
    b'{"a":+1}',
    b'{"a":tru}',
    b'{"a":True}',
    b'{"a":"\x01"}',  # a raw control character
    b'{"a":"\n"}',
    b'{"a":"\\x41"}',
    b'{"a":"\\u12"}',
    b'{"a":"\\u12G4"}',
    b'{"a":"\\ud800\\uZZZZ"}',
    b'{"a":"open}',
    b"{'a':1}",
    b'{a:1}',
    b'{"a":"\xff"}',  # not UTF-8
    b'{"a":"\xc0\x80"}',  # overlong
    b'{"a":"\xf4\x90\x80\x80"}',  # above U+10FFFF
    b'{"a":"\xe2\x82"}',  # cut short
    b'{"a":1' + b"0" * 5000 + b"}",  # more digits than int() takes
]


def check(snap, sku, text):
    try:
        expected = json.loads(text)
    except ValueError as e:
        with pytest.raises(vessand.SnapshotError) as raised:
            snap.get(sku)
        assert type(raised.value.__cause__) is type(e), text
        return
    got = snap.get(sku)
    assert repr(got) == repr(expected), text  # types and member order too


def snapshot_of(tmp_path, texts):
    items = [(f"k{i:06d}".encode(), t) for i, t in enumerate(texts)]
    path = tmp_path / "texts.bin"
    publish(path, snapshot_bytes(items))
    return vessand.Snapshot(path), [sku.decode() for sku, _ in items]


def test_texts_read_as_json_loads_reads_them(tmp_path):
    snap, skus = snapshot_of(tmp_path, TEXTS + BROKEN)
    with snap:
        for sku, text in zip(skus, TEXTS + BROKEN):
            assert snap.get_json(sku) == text
            check(snap, sku, text)
        for text in BROKEN:
            with pytest.raises(ValueError):
                json.loads(text)  # the list holds what it says


def test_many_distinct_keys(tmp_path):
    # More keys than the key table holds, long ones, and keys that collide
    # in it: every dict must still be right.
    texts = [json.dumps({f"key{i}_{j}" + "x" * (i % 40): j for j in range(20)}).encode()
             for i in range(100)]
    snap, skus = snapshot_of(tmp_path, texts * 2)
    with snap:
        for sku, text in zip(skus, texts * 2):
            check(snap, sku, text)


def random_text(rng):
    def string():
        chars = []
        for _ in range(rng.randrange(12)):
            kind = rng.randrange(6)
            if kind == 0:
                chars.append(chr(rng.randrange(0x20, 0x7f)))
            elif kind == 1:
                chars.append(chr(rng.randrange(0x80, 0x800)))
            elif kind == 2:
                chars.append(chr(rng.randrange(0xd800, 0xe000)))  # surrogates
            elif kind == 3:
                chars.append(chr(rng.randrange(0x10000, 0x110000)))
            elif kind == 4:
                chars.append(rng.choice('"\\/\b\f\n\r\t<>&\u2028\x00'))
            else:
                chars.append(chr(rng.randrange(0x800, 0xd800)))
        return "".join(chars)

    def value():
        kind = rng.randrange(7)
        if kind == 0:
            return string()
        if kind == 1:
            return rng.randrange(-10**rng.randrange(1, 25), 10**rng.randrange(1, 25))
        if kind == 2:
            return rng.choice([True, False, None])
        if kind == 3:
            return rng.random() * 1000
        return string()

    obj = {string(): value() for _ in range(rng.randrange(8))}
    text = json.dumps(obj, ensure_ascii=rng.random() < 0.5,
                      separators=rng.choice([(",", ":"), (", ", ": ")]))
    return text.encode("utf-8", "surrogatepass")


def mutate(rng, text):
    b = bytearray(text)
    for _ in range(rng.randrange(1, 4)):
        if not b:
            break
        i = rng.randrange(len(b))
        op = rng.randrange(3)
        if op == 0:
            b[i] = rng.choice(b'"\\{}[],:0123456789-.eEtrufalsn \x00\x1f\x80\xc3\xed\xf0\xffu')
        elif op == 1:
            del b[i]
        else:
            b.insert(i, rng.randrange(256))
    return bytes(b)


def test_random_and_mutated_texts(tmp_path):
    rng = random.Random(20240611)
    texts = [random_text(rng) for _ in range(1500)]
    texts += [mutate(rng, rng.choice(texts + TEXTS)) for _ in range(3000)]
    snap, skus = snapshot_of(tmp_path, texts)
    with snap:
        for sku, text in zip(skus, texts):
            check(snap, sku, text)
