#!/usr/bin/env python3
"""Writes a 128 KiB UxROM image (mapper 2, eight 16 KiB banks, CHR RAM) that is code from end to
end, all of it reachable from the reset vector: the translator's worst case for compile time.

The fixed bank's reset code switches each of the other banks in turn and calls $8000, where a
list of JSRs calls that bank's routines; every routine calls a few routines of the next level
down (four levels, so the stack stays shallow), and is otherwise a made-up but runnable mix of
loads, stores to RAM, arithmetic, forward branches, counted loops, indirect reads and a few PPU
accesses. Nothing loops forever and nothing writes to the stack page or the mapper outside the
reset code, so the program also runs. The same seed gives the same bytes.

usage: code_rom.py OUT.nes [--seed N]
"""
import argparse
import random

BANK = 16384
BANKS = 8
LEVELS = 4


class Bank:
    def __init__(self, base):
        self.base = base  # $8000 or $C000
        self.data = bytearray()

    def here(self):
        return self.base + len(self.data)

    def put(self, *values):
        self.data += bytes(values)

    def word(self, value):
        self.put(value & 0xFF, value >> 8)


def body_op(rng, bank, no_x=False):
    """One plain instruction: RAM, registers, flags, sometimes the PPU."""
    ram = rng.randrange(0x0200, 0x0700)
    zp = rng.randrange(0x00, 0xF0)
    choices = [
        (0xA9, 1), (0xA5, 1), (0x85, 1), (0x65, 1), (0xE5, 1), (0x29, 1), (0x05, 1), (0x49, 1),
        (0xC9, 1), (0xE6, 1), (0x66, 1), (0xA0, 1), (0xAD, 2), (0x8D, 2), (0xCE, 2), (0xBD, 2),
        (0x99, 2), (0xB1, 1), (0x0A, 0), (0xA8, 0), (0x98, 0), (0x88, 0), (0x18, 0), (0x38, 0),
    ]
    if not no_x:
        choices += [(0xA2, 1), (0xAA, 0), (0xE8, 0), (0x8A, 0)]
    op, size = rng.choice(choices)
    roll = rng.random()
    if roll < 0.02:
        bank.put(0xAD, 0x02, 0x20)  # LDA $2002
    elif roll < 0.04:
        bank.put(0x8D, 0x07, 0x20)  # STA $2007
    elif size == 0:
        bank.put(op)
    elif size == 1:
        bank.put(op, rng.randrange(256) if op in (0xA9, 0x29, 0x49, 0xC9, 0xA0, 0xA2) else zp)
    else:
        bank.put(op)
        bank.word(ram)


def routine(rng, bank, callees, uncalled, length):
    """A routine of about `length` instructions ending in RTS; its calls go to `uncalled` first."""
    n = 0
    while n < length:
        roll = rng.random()
        if roll < 0.08 and callees:
            bank.put(0x20)  # JSR
            bank.word(uncalled.pop(0) if uncalled else rng.choice(callees))
            n += 1
        elif roll < 0.20:
            # A forward branch over a few instructions.
            bank.put(rng.choice([0x10, 0x30, 0x90, 0xB0, 0xD0, 0xF0]), 0)
            at = len(bank.data) - 1
            for _ in range(rng.randrange(1, 6)):
                body_op(rng, bank)
                n += 1
            bank.data[at] = len(bank.data) - at - 1
        elif roll < 0.25:
            # A counted loop on X.
            bank.put(0xA2, rng.randrange(1, 9))  # LDX #n
            top = len(bank.data)
            for _ in range(rng.randrange(2, 7)):
                body_op(rng, bank, no_x=True)
                n += 1
            bank.put(0xCA, 0xD0, (top - (len(bank.data) + 3)) & 0xFF)  # DEX, BNE top
            n += 3
        else:
            body_op(rng, bank)
            n += 1
    bank.put(0x60)  # RTS


def fill(rng, bank, limit):
    """Routines by level, deepest first so that callers know their callees; returns level 0's and
    those of the others that no routine calls."""
    levels = [[] for _ in range(LEVELS)]
    uncalled = [[] for _ in range(LEVELS)]
    share = [0.10, 0.20, 0.30, 0.40]  # of the bank, from level 0 down
    level = LEVELS - 1
    budget = limit * (1.0 - sum(share[:level]))
    while True:
        while level > 0 and len(bank.data) > budget:
            level -= 1
            budget = limit * (1.0 - sum(share[:level]))
        start = bank.here()
        below = level + 1 if level + 1 < LEVELS else None
        callees = levels[below][-24:] if below else []
        taken = list(uncalled[below]) if below else []
        routine(rng, bank, callees, uncalled[below] if below else [], rng.randrange(20, 120))
        if len(bank.data) > limit:
            del bank.data[start - bank.base:]
            if below:
                uncalled[below][:0] = [a for a in taken if a not in uncalled[below]]
            return levels[0] + [a for level_list in uncalled[1:] for a in level_list]
        levels[level].append(start)
        uncalled[level].append(start)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("out")
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    rng = random.Random(args.seed)

    prg = bytearray()
    for b in range(BANKS - 1):
        bank = Bank(0x8000)
        bank.data += bytes(512)  # the list of calls comes here
        tops = fill(rng, bank, BANK - 16)
        calls = Bank(0x8000)
        assert len(tops) <= 170
        for address in tops:
            calls.put(0x20)
            calls.word(address)
        calls.put(0x60)
        assert len(calls.data) <= 512
        bank.data[: len(calls.data)] = calls.data
        bank.data[len(calls.data):512] = bytes([0xEA] * (512 - len(calls.data)))  # NOPs, never run
        prg += bank.data + bytes([0xEA] * (BANK - len(bank.data)))

    # The fixed bank: a BRK first (so nothing guesses it into the $8000 window), the reset code,
    # the bank numbers it writes (equal to the ROM bytes under them), its own routines, vectors.
    bank = Bank(0xC000)
    bank.put(0x00)
    reset = bank.here()
    table = reset + 48
    bank.put(0x78, 0xD8, 0xA2, 0xFF, 0x9A)  # SEI, CLD, LDX #$FF, TXS
    main_loop = bank.here()
    bank.put(0xA9, 0x00, 0x85, 0xF8)  # LDA #0, STA $F8: the bank number, which no routine touches
    loop = bank.here()
    bank.put(0xA4, 0xF8)  # LDY $F8
    bank.put(0xB9); bank.word(table)  # LDA table,Y
    bank.put(0x99); bank.word(table)  # STA table,Y: switches the bank at $8000
    bank.put(0x20); bank.word(0x8000)  # JSR $8000
    bank.put(0xE6, 0xF8, 0xA5, 0xF8, 0xC9, BANKS - 1)  # INC $F8, LDA $F8, CMP #7
    bank.put(0xD0, (loop - (bank.here() + 2)) & 0xFF)  # BNE loop
    own = bank.here()
    bank.put(0x20, 0, 0)  # JSR to the fixed bank's own list, patched below
    bank.put(0x4C); bank.word(main_loop)
    rti = bank.here()
    bank.put(0x40)
    assert bank.here() <= table
    bank.data += bytes([0xEA] * (table - bank.here()))
    bank.put(*range(BANKS))
    tops = fill(rng, bank, BANK - 6 - 3 * 40 - 1)
    first = bank.here()
    assert len(tops) <= 40, len(tops)
    for address in tops:
        bank.put(0x20)
        bank.word(address)
    bank.put(0x60)
    bank.data[own - 0xC000 + 1: own - 0xC000 + 3] = bytes([first & 0xFF, first >> 8])
    bank.data += bytes([0xEA] * (BANK - 6 - len(bank.data)))
    for vector in (rti, reset, rti):
        bank.word(vector)
    prg += bank.data
    assert len(prg) == BANK * BANKS

    header = b"NES\x1a" + bytes([BANKS, 0, 0x20, 0]) + bytes(8)
    with open(args.out, "wb") as out:
        out.write(header + prg)


if __name__ == "__main__":
    main()
