#!/usr/bin/env python3
"""Headless speed of each game against an established emulator, in one invocation.

For every game in the shared ROM folder: the program runs headless for FRAMES frames (no audio, no
window) and the same ROM runs for as many frames through the peer benchmark; the two alternate
RUNS times. Prints both frame rates (medians), their ratio, and the headless run's peak resident
memory. Our figure is the whole process, start-up included; the peer times only its frame loop.

usage: games.py PROGRAM SHARED_DIR [--frames N] [--runs N]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

GAMES = ["games/nes15/nes15-NTSC.nes", "games/thwaite.nes", "games/pulsar.nes"]


def run_ours(program, rom, frames):
    start = time.perf_counter()
    child = subprocess.Popen([program, "--headless", "--no-audio", "--frames", str(frames), rom],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    stderr = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"error: {program} failed on {rom}:\n{stderr}")
    return frames / elapsed, usage.ru_maxrss / 1024.0  # KiB -> MiB


def run_peer(peer, rom, frames):
    out = subprocess.run([peer, rom, str(frames)], capture_output=True, text=True)
    match = re.search(r"fps\s+([0-9.]+)", out.stdout)
    if out.returncode != 0 or not match:
        sys.exit(f"error: peer benchmark failed on {rom}:\n{out.stdout}{out.stderr}")
    return float(match.group(1))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("shared")
    parser.add_argument("--frames", type=int, default=3000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    peer = os.path.join(args.shared, "tools", "peer-bench", "peer-bench")

    print(f"{'game':<28}{'ours fps':>10}{'peer fps':>10}{'ratio':>8}{'peak MiB':>10}")
    ratios = []
    for game in GAMES:
        rom = os.path.join(args.shared, "roms", game)
        if not os.path.exists(rom):
            print(f"{game:<28} skipped: not found")
            continue
        ours, peers, peaks = [], [], []
        for _ in range(args.runs):  # alternate, so drift in machine load hits both alike
            fps, peak = run_ours(args.program, rom, args.frames)
            ours.append(fps)
            peaks.append(peak)
            peers.append(run_peer(peer, rom, args.frames))
        ratio = statistics.median(ours) / statistics.median(peers)
        ratios.append(ratio)
        print(f"{os.path.basename(game):<28}{statistics.median(ours):>10.0f}{statistics.median(peers):>10.0f}"
              f"{ratio:>8.2f}{max(peaks):>10.1f}", flush=True)
    if ratios:
        print(f"lowest ratio {min(ratios):.2f} (medians of {args.runs} alternating runs of {args.frames} frames)")


if __name__ == "__main__":
    main()
