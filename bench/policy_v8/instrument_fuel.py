#!/usr/bin/env python3
"""Writes fuel metering into a WebAssembly binary, for engines that have none of their own.

    instrument_fuel.py MODE [--import-memory] IN.wasm OUT.wasm

The module gets a mutable i64 global, exported as "fuel", that the host sets before a call and
reads after it; metering code subtracts from it and executes `unreachable` once it is below zero,
so a trap with a negative "fuel" is the end of the fuel, any other trap is the module's own.

MODE is one of
  blocks  every basic block subtracts, on entry, what its instructions cost in the unit of the
          daemon's wabt-based engine (one unit per step of wabt's instruction stream): a run that
          completes uses exactly the fuel that engine counts, so it passes on its exact cost and
          traps one unit short. Where it cannot be exact: a block pays in full before it runs,
          so a block that traps half-way (out-of-bounds access, division by zero, unreachable)
          with too little fuel for all of it ends "out of fuel" where wabt would report the
          module's own trap, having run fewer instructions; the outcome and the rest of the fuel
          of every run that does not trap are exact. The units of wabt's `drop_keep` steps
          before branches out of blocks that leave values on the stack are not modelled (the
          instrumenter refuses such modules rather than count them wrongly).
  exact   as blocks, and a block also ends after each instruction that can trap (memory
          access, integer division and remainder, float-to-integer truncation, table access),
          so that a trap comes with the same fuel left and the same kind as in wabt: exact to the
          unit in every case, at the price of a check after every memory access.
  loops   one unit at each function entry and each loop head: the usual cheap counter, bounding
          the work of a run but counting neither instructions nor their kind.
  none    no metering; only the memory limit below.

In every mode each memory gets a maximum of at most MAX_PAGES pages, so that growth past the
store's memory limit makes `memory.grow` yield -1 inside the engine as well.

With --import-memory the module's one memory becomes an import ("env" "memory", same limits, still
exported), so that the host can hand each run a zeroed memory from a pool instead of having the
engine map a fresh one: on V8 a fresh memory is a new reservation of several GiB whose first
touched pages and whose unmapping cost far more than the run itself.
"""
import sys

MAX_PAGES = 512  # 32 MiB
START_EXPORT = b"\x00start"  # no text-format name can collide with it unnoticed: checked below

# --- reading -----------------------------------------------------------------------------------


class Reader:
    def __init__(self, data: bytes, pos: int = 0):
        self.data, self.pos = data, pos

    def byte(self) -> int:
        b = self.data[self.pos]
        self.pos += 1
        return b

    def u(self) -> int:
        result = shift = 0
        while True:
            b = self.byte()
            result |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                return result

    def s(self) -> int:
        result = shift = 0
        while True:
            b = self.byte()
            result |= (b & 0x7F) << shift
            shift += 7
            if b < 0x80:
                if b & 0x40:
                    result -= 1 << shift
                return result

    def bytes(self, n: int) -> bytes:
        chunk = self.data[self.pos : self.pos + n]
        self.pos += n
        return chunk


def enc_u(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out.append(b | 0x80)
        else:
            out.append(b)
            return bytes(out)


def enc_s(n: int) -> bytes:
    out = bytearray()
    while True:
        b = n & 0x7F
        n >>= 7
        if (n == 0 and not b & 0x40) or (n == -1 and b & 0x40):
            out.append(b)
            return bytes(out)
        out.append(b | 0x80)


def vec(items) -> bytes:
    items = list(items)
    return enc_u(len(items)) + b"".join(items)


# --- instructions --------------------------------------------------------------------------------

BLOCK, LOOP, IF, ELSE, END = 0x02, 0x03, 0x04, 0x05, 0x0B
BR, BR_IF, BR_TABLE, RETURN, CALL, CALL_INDIRECT, UNREACHABLE, NOP = 0x0C, 0x0D, 0x0E, 0x0F, 0x10, 0x11, 0x00, 0x01
MEMARG_OPS = set(range(0x28, 0x3F))
# Instructions that may trap besides calls and unreachable.
TRAPPING = MEMARG_OPS | set(range(0x6D, 0x71)) | set(range(0x7F, 0x83)) | set(range(0xA8, 0xAC)) | set(range(0xAE, 0xB2)) | {0x25, 0x26}


def read_blocktype(r: Reader) -> int:
    b = r.data[r.pos]
    if b == 0x40 or b in (0x7F, 0x7E, 0x7D, 0x7C, 0x7B, 0x70, 0x6F):
        r.pos += 1
        return b
    return r.s()  # a type index


def read_instr(r: Reader):
    """Returns (opcode, sub-opcode or None, immediate data) and leaves r after the instruction."""
    start = r.pos
    op = r.byte()
    sub = None
    if op in (BLOCK, LOOP, IF):
        read_blocktype(r)
    elif op in (BR, BR_IF, CALL, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0xD2):
        r.u()
    elif op == BR_TABLE:
        for _ in range(r.u() + 1):
            r.u()
    elif op == CALL_INDIRECT:
        r.u(), r.u()
    elif op == 0x1C:  # typed select
        for _ in range(r.u()):
            r.byte()
    elif op in MEMARG_OPS:
        r.u(), r.u()
    elif op in (0x3F, 0x40):
        r.byte()
    elif op == 0x41:
        r.s()
    elif op == 0x42:
        r.s()
    elif op == 0x43:
        r.bytes(4)
    elif op == 0x44:
        r.bytes(8)
    elif op == 0xD0:
        r.byte()
    elif op == 0xFC:
        sub = r.u()
        if sub <= 7:
            pass
        elif sub == 8:
            r.u(), r.byte()
        elif sub in (9, 13, 15, 16, 17):
            r.u()
        elif sub == 10:
            r.byte(), r.byte()
        elif sub == 11:
            r.byte()
        elif sub in (12, 14):
            r.u(), r.u()
        else:
            raise SystemExit(f"unknown 0xFC instruction {sub}")
    elif op == 0xFD:
        raise SystemExit("SIMD instructions are not handled")
    return op, sub, r.data[start : r.pos]


def wabt_steps(op: int, sub, has_frame_values: bool) -> int:
    """Steps of wabt's instruction stream for one instruction, on its fall-through path."""
    if op in (BLOCK, LOOP, NOP):
        return 0
    if op == END:
        return 0  # the function's own end is counted by the caller
    if op == RETURN:
        return 2 if has_frame_values else 1  # drop_keep of params and locals, return
    if op == BR_TABLE:
        return 2  # br_table, then the entry's br
    if op == 0xFC and sub in (8, 10, 11, 12, 14, 17):
        raise SystemExit("bulk memory and table instructions would need their length charged; not handled here")
    return 1


# --- the rewriting of one function body ----------------------------------------------------------


def charge(fuel_global: int, units: int) -> bytes:
    """fuel -= units; if fuel < 0: unreachable."""
    g = enc_u(fuel_global)
    return (
        b"\x23" + g + b"\x42" + enc_s(units) + b"\x7d" + b"\x24" + g  # global.get, i64.const, i64.sub, global.set
        + b"\x23" + g + b"\x42\x00\x53"  # global.get, i64.const 0, i64.lt_s
        + b"\x04\x40\x00\x0b"  # if unreachable end
    )


def rewrite_body(body: bytes, mode: str, fuel_global: int, param_count: int) -> bytes:
    r = Reader(body)
    local_groups = [(r.u(), r.byte()) for _ in range(r.u())]
    has_frame_values = param_count + sum(n for n, _ in local_groups) > 0
    head = body[: r.pos]
    code = []
    while r.pos < len(body):
        code.append(read_instr(r))

    if mode == "none":
        return head + b"".join(raw for _, _, raw in code)

    out = bytearray(head)
    if mode == "loops":
        out += charge(fuel_global, 1)
        for op, _, raw in code:
            out += raw
            if op == LOOP:
                out += charge(fuel_global, 1)
        return bytes(out)

    # mode == "blocks" or "exact": a basic block starts at the function's start and after every
    # instruction that ends one or that a branch lands after; it pays for itself on entry.
    # Labels are tracked only to refuse branches that would carry values (see the module doc).
    labels = []  # per open block: whether it has results (branches to it may drop values)
    segments = []  # (instructions, is_leader_after)
    current = []
    for index, (op, sub, raw) in enumerate(code):
        last = index == len(code) - 1
        current.append((op, sub, raw))
        if op in (BLOCK, LOOP, IF):
            bt = Reader(raw, 1).data[1]
            labels.append(bt != 0x40)
        if op in (BR, BR_IF, BR_TABLE) and any(labels):
            raise SystemExit("branches to blocks with results are not metered exactly here")
        ends_block = (
            op in (LOOP, IF, ELSE, BR_IF, CALL, CALL_INDIRECT, BR, BR_TABLE, RETURN, UNREACHABLE)
            or (op == END and not last)
            or (mode == "exact" and op in TRAPPING)
        )
        if op == END and labels:
            labels.pop()
        if ends_block or last:
            segments.append(current)
            current = []

    for segment in segments:
        # wabt reserves a function's declared locals with one step of its own on entry.
        units = 1 if segment is segments[0] and any(n for n, _ in local_groups) else 0
        for position, (op, sub, raw) in enumerate(segment):
            if op == END and segment is segments[-1] and position == len(segment) - 1:
                units += 2 if has_frame_values else 1  # the function's end: drop_keep, return
            else:
                units += wabt_steps(op, sub, has_frame_values)
        if units:
            out += charge(fuel_global, units)
        for op, sub, raw in segment:
            if op == BR_IF:
                # A taken br_if is two of wabt's steps (br_unless, br), a fall-through one: the
                # taken edge pays its extra unit on the way out.
                depth = Reader(raw, 1).u()
                out += b"\x04\x40" + charge(fuel_global, 1) + b"\x0c" + enc_u(depth + 1) + b"\x0b"
            else:
                out += raw
    return bytes(out)


# --- the module ----------------------------------------------------------------------------------


def sections(data: bytes):
    r = Reader(data, 8)
    while r.pos < len(data):
        sid = r.byte()
        size = r.u()
        yield sid, r.bytes(size)


def main() -> None:
    args = sys.argv[1:]
    import_memory = "--import-memory" in args
    mode, src, dst = [a for a in args if a != "--import-memory"]
    if mode not in ("blocks", "exact", "loops", "none"):
        raise SystemExit(__doc__)
    data = open(src, "rb").read()
    parsed = list(sections(data))
    ids = [sid for sid, _ in parsed]
    if 2 in ids:
        raise SystemExit("modules with imports are not handled")
    # A start function would run inside the engine's instantiation, before the host has set
    # the fuel: it becomes the export START_EXPORT instead, which the host calls first.
    start = [Reader(payload).u() for sid, payload in parsed if sid == 8]

    types, func_types, global_count = [], [], 0
    for sid, payload in parsed:
        r = Reader(payload)
        if sid == 1:
            for _ in range(r.u()):
                assert r.byte() == 0x60
                params = r.u()
                r.bytes(params)
                r.bytes(r.u())
                types.append(params)
        elif sid == 3:
            func_types = [r.u() for _ in range(r.u())]
        elif sid == 6:
            global_count = r.u()
    fuel_global = global_count

    out = bytearray(data[:8])
    seen = set(ids)

    def emit(sid: int, payload: bytes) -> None:
        out.append(sid)
        out.extend(enc_u(len(payload)))
        out.extend(payload)

    fuel_entry = b"\x7e\x01\x42\x00\x0b"  # mut i64 = i64.const 0
    extra_exports = []
    if mode != "none":
        extra_exports.append(enc_u(4) + b"fuel" + b"\x03" + enc_u(fuel_global))
        if start:
            extra_exports.append(enc_u(len(START_EXPORT)) + START_EXPORT + b"\x00" + enc_u(start[0]))
            if START_EXPORT in data:
                raise SystemExit("the module already holds the name of the start export")
    for sid, payload in parsed:
        # A module without a global section gets one just before the export section.
        if mode != "none" and sid in (7, 8, 9, 12, 10, 11) and 6 not in seen:
            emit(6, vec([fuel_entry]))
            seen.add(6)
        if mode != "none" and sid in (8, 9, 12, 10, 11) and 7 not in seen:
            emit(7, vec(extra_exports))
            seen.add(7)
        r = Reader(payload)
        if sid == 3 and import_memory:
            memories = [s for i, s in parsed if i == 5]
            if not memories:
                raise SystemExit("the module has no memory to import")
            m = Reader(memories[0])
            if m.u() != 1:
                raise SystemExit("--import-memory takes a module with one memory")
            flags, initial = m.byte(), m.u()
            maximum = min(m.u() if flags & 1 else MAX_PAGES, MAX_PAGES)
            if initial > MAX_PAGES:
                raise SystemExit(f"the memory starts at {initial} pages, above the limit of {MAX_PAGES}")
            entry = enc_u(3) + b"env" + enc_u(6) + b"memory" + b"\x02\x01" + enc_u(initial) + enc_u(maximum)
            emit(2, vec([entry]))
            emit(3, payload)
        elif sid == 5 and import_memory:
            pass
        elif sid == 5:
            memories = []
            for _ in range(r.u()):
                flags = r.byte()
                initial = r.u()
                maximum = r.u() if flags & 1 else MAX_PAGES
                if initial > MAX_PAGES:
                    raise SystemExit(f"the memory starts at {initial} pages, above the limit of {MAX_PAGES}")
                memories.append(b"\x01" + enc_u(initial) + enc_u(min(maximum, MAX_PAGES)))
            emit(5, vec(memories))
        elif sid == 6 and mode != "none":
            count = r.u()
            emit(6, enc_u(count + 1) + payload[r.pos :] + fuel_entry)
        elif sid == 7 and mode != "none":
            count = r.u()
            emit(7, enc_u(count + len(extra_exports)) + payload[r.pos :] + b"".join(extra_exports))
        elif sid == 8 and mode != "none":
            pass
        elif sid == 10:
            bodies = []
            for index in range(r.u()):
                body = r.bytes(r.u())
                new = rewrite_body(body, mode, fuel_global, types[func_types[index]])
                bodies.append(enc_u(len(new)) + new)
            emit(10, vec(bodies))
        else:
            emit(sid, payload)
    open(dst, "wb").write(out)


if __name__ == "__main__":
    main()
