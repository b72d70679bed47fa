#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
# Writes the seed corpora of the frames, olvet, replies and reports targets, and the parcel seeds
# of the int64, bool, double, bytes and descriptor kinds (the other parcel seeds are hand-made). Run from anywhere; it writes next to
# itself.
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def units(kind, s):
    b = s.encode("utf-16-le", "surrogatepass")
    return bytes([kind]) + struct.pack("<I", len(b) // 2) + b


def tok(s): return units(1, s)
def i32(v): return b"\x02" + struct.pack("<i", v)
def i64(v): return b"\x06" + struct.pack("<q", v)
def s16(s): return units(3, s)
NULL = b"\x04"
def ref(ep, i): return b"\x05" + bytes([len(ep)]) + ep.encode() + struct.pack("<Q", i)
def boolean(v): return b"\x07" + bytes([v])
def f64(v): return b"\x08" + struct.pack("<d", v)
def f64bits(b): return b"\x08" + struct.pack("<Q", b)
def byte_array(b): return b"\x09" + struct.pack("<I", len(b)) + b
def fd(i): return b"\x0a" + struct.pack("<I", i)


def frame(body): return struct.pack("<I", len(body)) + body


def hello(endpoint="", version=4, role=0):
    return frame(b"\x03ZYVL" + struct.pack("<HBB", version, role, len(endpoint)) + endpoint.encode())


def request(code, parcel, obj=0, flags=0, call=1, left=0, fds=0):
    return frame(b"\x01" + struct.pack("<IIIQIH", call, code, flags, obj, left, fds) + parcel)


def hold(obj): return frame(b"\x04" + struct.pack("<Q", obj))
def drop(obj, n): return frame(b"\x05" + struct.pack("<QI", obj, n))
def announce(endpoint): return frame(b"\x06" + bytes([len(endpoint)]) + endpoint.encode())


DIR = "zyvel.os.IServiceDirectory"
def find(n): return request(1, tok(DIR) + s16(n))
def lst(after, mx): return request(2, tok(DIR) + s16(after) + i32(mx))
def add(n, r): return request(3, tok(DIR) + s16(n) + r)
def remove(n): return request(4, tok(DIR) + s16(n))


def frames(options, pieces, stream):
    return bytes([options, len(pieces)]) + bytes(pieces) + stream


def write(target, seeds):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


H = hello("host-12")
session = (H + add("sample.echo", ref("host-12", 2)) + add("b", ref("host-12", 3)) +
           find("sample.echo") + lst("", 10) + lst("a", 1) + remove("b") + find("b") +
           request(0x5F4E5446, b"") + drop(2, 1) + hold(9))
write("frames", {
    "session_whole": frames(0, [], session),
    "session_bytewise": frames(0, [1], session),
    "session_split": frames(0, [3, 5, 1, 16, 7], session),
    "two_connections": frames(4, [9, 13], hello() + hello("host-2") + add("x", ref("host-1", 1)) +
                              add("x", ref("host-2", 1)) + remove("x") + find("x")),
    "other_user": frames(2, [], hello() + add("x", ref("host-1", 1)) + remove("x") + lst("", 5)),
    "announce": frames(0, [], hello() + announce("host-5") + add("x", ref("host-5", 4)) +
                       remove("x")),
    "bad_token": frames(0, [], hello() + request(1, tok("zyvel.other") + s16("x"))),
    "unknown_code": frames(0, [], hello() + request(99, tok(DIR))),
    "unknown_object": frames(0, [], hello() + request(1, tok(DIR), obj=7)),
    "list_bad_max": frames(0, [], hello() + lst("", 0) + lst("", -1) + lst("", 0x7fffffff)),
    "add_null": frames(0, [], hello() + add("n", NULL) + add("", ref("host-1", 1))),
    "add_bad_endpoint": frames(0, [], hello() + add("n", ref("..", 1)) + add("n", ref("a/b", 1))),
    "no_hello": frames(0, [], find("x")),
    "old_version": frames(0, [], hello(version=1) + find("x")),
    "bad_magic": frames(0, [], frame(b"\x03ZYVX\x02\x00\x00")),
    "second_hello": frames(0, [], hello() + hello()),
    "four_gib": frames(0, [2], hello() + struct.pack("<I", 0xFFFFFFFF) + b"\x01" * 20),
    "just_over": frames(0, [], hello() + struct.pack("<I", (16 << 20) + 28) + b"\x01" * 30),
    # Descriptors (options bit 3): with a piece whose size byte says so in its bits 5 and 6.
    "fds_claimed": frames(8, [0x20 | 16, 0x40 | 9, 5],
                          hello() + request(1, tok(DIR) + fd(0), fds=1) +
                          request(1, tok(DIR) + fd(0) + fd(1), fds=2) + find("x")),
    "fds_unclaimed": frames(8, [0x60 | 3, 0x20 | 0], hello() + find("x") + hold(3)),
    "fds_count_lies": frames(8, [0x20], hello() + request(1, tok(DIR) + fd(5), fds=9)),
    "short_body": frames(0, [], hello() + struct.pack("<I", 3) + b"\x01\x00\x00"),
    "reply_type": frames(0, [], hello() + frame(b"\x02" + b"\x00" * 8)),
    "huge_string": frames(0, [], hello() + request(1, tok(DIR) + b"\x03" +
                                                   struct.pack("<I", 0x7fffffff))),
})


def argv(*words): return b"\0".join(w.encode("utf-8", "surrogateescape") for w in words)


write("olvet", {
    "none": b"",
    "help": argv("-h"),
    "unknown_option": argv("-x", "list"),
    "list": argv("list"),
    "check": argv("check", "sample.echo"),
    "check_missing": argv("check"),
    "call_echo": argv("call", "sample.echo", "1", "i32", "-5", "s16", "hi", "null"),
    "call_counter": argv("call", "sample.counter", "1", "i32", "2147483647"),
    "call_failing": argv("call", "sample.failing", "7"),
    "call_mute": argv("call", "sample.mute", "1"),
    "call_wide": argv("call", "sample.wide", "x"),
    "call_missing_args": argv("call", "sample.echo", "1", "s16"),
    "intent": argv("call", "sample.echo", "3", "intent", "action=a=b", "data=", "=type",
                   "launchFlags=0x10", "component=c", "categories=x,y", "launchFlags"),
    "intent_stop": argv("call", "sample.echo", "3", "intent", "action=X", "=", "i32", "5"),
    "unknown_word": argv("call", "sample.echo", "3", "I32", "1"),
    "dashdash": argv("--", "list"),
    "utf8": argv("call", "sample.echo", "1", "s16", "\u00e9\U0001F600\xff\xfe"),
})


def reply(call, status, parcel, fds=0):
    return frame(b"\x02" + struct.pack("<IiH", call, status, fds) + parcel)


def page(names, more):
    return i32(len(names)) + b"".join(s16(n) for n in names) + i32(more)


# Each input meets a fresh connection: the server's hello first, then replies to calls 1, 2, ...
S = hello()
write("replies", {
    "find": bytes([0x00]) + S + reply(1, 0, ref("host-1", 2)),
    "find_null": bytes([0x01]) + S + reply(1, 0, NULL),
    "find_self": bytes([0x00]) + S + reply(1, 0, ref("service-manager", 0)) + reply(2, 0, b""),
    "list": bytes([0x10]) + S + reply(1, 0, page(["a", "b"], 0)),
    "list_pages": bytes([0x13]) + S + reply(1, 0, page(["a"], 1)) + reply(2, 0, page(["b", "c"], 0)),
    "list_stuck": bytes([0x10]) + S + reply(1, 0, page(["b"], 1)) + reply(2, 0, page(["a"], 1)),
    "list_count_lies": bytes([0x10]) + S + reply(1, 0, i32(0x7fffffff) + s16("a")),
    "call": bytes([0x20]) + S + reply(1, -8, i32(7) + s16("hi") + NULL),
    "call_bytewise": bytes([0x21]) + S + reply(1, 0, s16("x" * 40)),
    "late_reply": bytes([0x20]) + S + reply(9, 0, ref("host-3", 5)) + reply(1, 0, b""),
    "drops": bytes([0x20]) + S + drop(4, 2) + announce("x") + reply(1, 0, b""),
    "all": bytes([0x30]) + S + reply(1, 0, NULL) + reply(2, 0, page([], 0)) + reply(3, 1, b""),
    "no_hello": bytes([0x20]) + reply(1, 0, b""),
    "old_version": bytes([0x20]) + hello(version=1) + reply(1, 0, b""),
    "request_back": bytes([0x20]) + S + request(1, b""),
    "four_gib": bytes([0x20]) + S + struct.pack("<I", 0xFFFFFFFF) + b"\x02",
    "short": bytes([0x20]) + S + struct.pack("<I", 2) + b"\x02\x00",
    "trailing": bytes([0x20]) + S + reply(1, 0, b"") + b"\x01\x02",
})

# The calls beyond finding and registering: records, watches and monitors.
def status(frm, mx, inclusive): return request(5, tok(DIR) + s16(frm) + i32(mx) + i32(inclusive))
def watch(r, names): return request(6, tok(DIR) + r + i32(len(names)) + b"".join(s16(n) for n in names))
def unwatch(w): return request(7, tok(DIR) + i32(w))
def monitor(r, flags, names):
    return request(8, tok(DIR) + r + i32(flags) + i32(len(names)) + b"".join(s16(n) for n in names))


write("frames", {
    "status": frames(0, [], hello("host-12") + add("a", ref("host-12", 2)) + status("", 10, 0) +
                     status("a", 1, 1) + status("", 0, 0) + status("", 0x7fffffff, 1)),
    "watch": frames(0, [], hello("host-12") + watch(ref("host-12", 7), ["a", "b"]) +
                    add("a", ref("host-12", 2)) + unwatch(1) + unwatch(99) +
                    watch(NULL, ["c"]) + watch(ref("host-12", 7), [""])),
    "monitor": frames(0, [], hello("host-12") + add("a", ref("host-12", 2)) +
                      monitor(ref("host-12", 8), 1, []) + monitor(ref("host-12", 8), 0, ["a", "b"]) +
                      add("b", ref("host-12", 3)) + request(0x5F434C53, b"")),
})

# Flags: one-way requests (bit 0) get no reply, and one with a bit the server does not know is
# refused with BAD_VALUE, one-way or not, and nothing of it served.
ONEWAY = 1
write("frames", {
    "oneway": frames(0, [], hello("host-12") +
                     request(3, tok(DIR) + s16("a") + ref("host-12", 2), flags=ONEWAY) +
                     request(1, tok(DIR) + s16("a"), flags=ONEWAY, call=2) + find("a")),
    "unknown_flags": frames(0, [5], hello() + request(1, tok(DIR) + s16("x"), flags=2, call=7) +
                            request(3, tok(DIR) + s16("y") + ref("host-1", 1),
                                    flags=ONEWAY | 0x80000000, call=8) +
                            request(1, tok(DIR) + s16("y"), flags=0xFFFFFFFF, call=9) + find("y")),
})

# Streams longer than the assembler's first buffer: its slide and its release of a large one.
many = hello() + b"".join(find("name-%d" % i) for i in range(120))
write("frames", {
    "long_stream": frames(0, [13, 7, 16], many),
    "large_frame": frames(0, [0], hello() + add("L" * 35000, ref("host-1", 1)) + find("L")),
})


def packed(b):
    if len(b) % 2:
        b += b"\0"
    return s16(b.decode("utf-16-le", "surrogatepass"))


def report(name, parcel_in, parcel_out, size_in=None, size_out=None, endpoint="host-12"):
    return (s16(name) + s16(endpoint) + i64(3) + i32(4242) + i32(1000) + i32(1) + i32(0) +
            i32(0) + i64(1798142400123456) + i64(5100) +
            i32(len(parcel_in) if size_in is None else size_in) + i32(len(parcel_in)) +
            packed(parcel_in) +
            i32(len(parcel_out) if size_out is None else size_out) + i32(len(parcel_out)) +
            packed(parcel_out))


# The values after a sink's token: lost, count, reports.
write("reports", {
    "one": i32(0) + i32(1) + report("sample.echo", tok("zyvel.sample.IEcho") + s16("hi"),
                                    s16("hi")),
    "kinds": i32(3) + i32(2) + report("", tok("x") + i32(-7) + NULL + ref("host-1", 2**64 - 1),
                                      b"\x09\x01", endpoint="@host-9") +
    report("w\u202e\x1b\ud800", s16("\ud800\u2028"), b"", size_in=90000),
    "odd": i32(0) + i32(1) + report("n", i32(5), b"\x02\x01"),
    "lies": i32(-1) + i32(0x7fffffff) + report("n", b"", b"", size_in=-5),
})

write("parcel", {
    "int64": i64(-5) + i64(-(1 << 63)) + i64((1 << 63) - 1) + i32(1),
    "int64_cut": i64(7)[:6],
    "bool": boolean(1) + boolean(0) + i32(1),
    "bool_not_0_or_1": boolean(1) + boolean(2),
    "double": f64(0.1) + f64(-0.0) + f64(float("inf")) + f64bits(0x7FF80000DEADBEEF) + i32(2),
    "double_cut": f64(1.0)[:5],
    "bytes": byte_array(b"") + byte_array(b"\x00\xff" * 40) + s16("after"),
    "bytes_cut": byte_array(b"abc")[:6],
    "bytes_huge_count": b"\x09" + struct.pack("<I", 0xFFFFFFF0) + b"ab",
    "fd": fd(0) + fd(63) + i32(3),
    "fd_cut": fd(0)[:3],
    "every_kind": (tok("zyvel.sample.IKinds") + i32(-1) + i64(-2) + s16("s") + boolean(1) +
                   f64(2.5) + byte_array(b"\x01") + fd(0) + NULL),
})
