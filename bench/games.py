#!/usr/bin/env python3
"""Headless speed of each game, translated and interpreted, against an established emulator.

For every game in the shared ROM folder: scripts/translate.sh builds its translated program from
scratch (timed: translation and compilation), which plays the script once with --trace; the
program translated again with that trace (the player's profile loop), the interpreted build
and the peer benchmark play the game's script from roms/games/play/ for FRAMES frames, alternating
RUNS times. Prints the median frame rates, the ratios, the translation time and the translated
run's peak resident memory. Our figures are whole processes, start-up included; the peer times
only its frame loop.

usage: games.py ROOT BUILD SHARED_DIR [--frames N] [--runs N]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

GAMES = ["nes15/nes15-NTSC.nes", "thwaite.nes", "pulsar.nes"]


def script_of(shared, game):
    name = os.path.basename(game).split("-")[0].removesuffix(".nes")
    path = os.path.join(shared, "roms", "games", "play", name + ".txt")
    return path if os.path.exists(path) else None


def run_ours(program, rom, frames, script, extra=()):
    command = [program, "--headless", "--no-audio", "--frames", str(frames), *extra]
    if script:
        command += ["--input", script]
    start = time.perf_counter()
    child = subprocess.Popen(command + [rom], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
    stderr = child.stderr.read().decode(errors="replace")
    child.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        sys.exit(f"error: {program} failed on {rom}:\n{stderr}")
    return frames / elapsed, usage.ru_maxrss / 1024.0  # KiB -> MiB


def run_peer(peer, rom, frames, script):
    out = subprocess.run([peer, rom, str(frames)] + ([script] if script else []), capture_output=True, text=True)
    match = re.search(r"fps\s+([0-9.]+)", out.stdout)
    if out.returncode != 0 or not match:
        sys.exit(f"error: peer benchmark failed on {rom}:\n{out.stdout}{out.stderr}")
    return float(match.group(1))


def translate(root, build, rom, cache, traces=()):
    env = dict(os.environ, GLOAM_BUILD_DIR=build, GLOAM_TRANSLATED_DIR=cache)
    start = time.perf_counter()
    out = subprocess.run([os.path.join(root, "scripts", "translate.sh"), rom, *traces], capture_output=True,
                         text=True, env=env)
    if out.returncode != 0:
        sys.exit(f"error: scripts/translate.sh failed on {rom}:\n{out.stderr}")
    return out.stdout.strip().splitlines()[-1], time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("build")
    parser.add_argument("shared")
    parser.add_argument("--frames", type=int, default=3000)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    peer = os.path.join(args.shared, "tools", "peer-bench", "peer-bench")
    interpreted = os.path.join(args.build, "gloamcrest")

    print(f"{'game':<20}{'transl fps':>11}{'interp fps':>11}{'peer fps':>10}{'tr/int':>8}{'tr/peer':>8}"
          f"{'translate s':>12}{'peak MiB':>10}")
    with tempfile.TemporaryDirectory() as cache:
        for game in GAMES:
            rom = os.path.join(args.shared, "roms", "games", game)
            if not os.path.exists(rom):
                print(f"{game:<20} skipped: not found")
                continue
            script = script_of(args.shared, game)
            first, seconds = translate(args.root, args.build, rom, cache)
            trace = os.path.join(cache, os.path.basename(game) + ".trace")
            run_ours(first, rom, args.frames, script, ["--trace", trace])
            program, _ = translate(args.root, args.build, rom, cache, [trace])
            ours, theirs, peers, peaks = [], [], [], []
            for _ in range(args.runs):  # alternate, so drift in machine load hits all alike
                fps, peak = run_ours(program, rom, args.frames, script)
                ours.append(fps)
                peaks.append(peak)
                theirs.append(run_ours(interpreted, rom, args.frames, script)[0])
                peers.append(run_peer(peer, rom, args.frames, script))
            t, i, p = statistics.median(ours), statistics.median(theirs), statistics.median(peers)
            print(f"{os.path.basename(game):<20}{t:>11.0f}{i:>11.0f}{p:>10.0f}{t / i:>8.2f}{t / p:>8.2f}"
                  f"{seconds:>12.1f}{max(peaks):>10.1f}", flush=True)
    print(f"(medians of {args.runs} alternating runs of {args.frames} frames with each game's play script; "
          f"translated after one trace run of the script; translate s: the first, static translation)")


if __name__ == "__main__":
    main()
