#!/usr/bin/env python3
"""Headless speed of each game against an established emulator, in one invocation.

Two tables. The first is real play: every shared game with its script from the shared play folder
(and thwaite kept in its first dialogue by bench/thwaite-dialogue.txt), the same script driving
the peer. The second is the same games with no input, which mostly measures title screens.

Each row runs the interpreted build, the translated build for that ROM when scripts/translate.sh
exists (it prints the built program's path as its last line), and the peer, one after the other,
RUNS times, so that drift in the machine's load hits all of them alike. It prints the medians of
the frame rates, each build's ratio to the peer and the headless runs' peak resident memory. Our
figure is the whole process, start-up included; the peer times only its frame loop.

usage: games.py PROGRAM SHARED_DIR [--frames N] [--runs N] [--no-translate]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GAMES = {"nes15": "games/nes15/nes15-NTSC.nes", "thwaite": "games/thwaite.nes", "pulsar": "games/pulsar.nes"}


def run_ours(program, rom, frames, script):
    command = [program, "--headless", "--no-audio", "--frames", str(frames)]
    if script:
        command += ["--input", script]
    start = time.perf_counter()
    child = subprocess.Popen(command + [rom], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stderr = child.stderr.read().decode(errors="replace")
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.perf_counter() - start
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


def translated_program(root, rom):
    """The translated build for `rom`, or None when there is no translator or it fails."""
    script = os.path.join(root, "scripts", "translate.sh")
    if not os.path.exists(script):
        return None
    out = subprocess.run([script, rom], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    lines = out.stdout.strip().splitlines()
    if out.returncode != 0 or not lines or not os.access(lines[-1], os.X_OK):
        print(f"note: scripts/translate.sh failed on {rom}; its column stays empty", file=sys.stderr)
        return None
    return lines[-1]


def table(title, rows, args, peer, translated):
    print(f"\n{title}")
    print(f"{'scene':<20}{'frames':>7}{'interp fps':>12}{'transl fps':>12}{'peer fps':>10}"
          f"{'interp x':>10}{'transl x':>10}{'peak MiB':>10}")
    lowest = {}
    for name, rom, script, frames in rows:
        missing = [path for path in (rom, script) if path and not os.path.exists(path)]
        if missing:
            print(f"{name:<20} skipped: {missing[0]} not found")
            continue
        native = translated.get(rom)
        ours, theirs, peer_fps, peaks = [], [], [], []
        for _ in range(args.runs):
            fps, peak = run_ours(args.program, rom, frames, script)
            ours.append(fps)
            peaks.append(peak)
            if native:
                fps, peak = run_ours(native, rom, frames, script)
                theirs.append(fps)
                peaks.append(peak)
            peer_fps.append(run_peer(peer, rom, frames, script))
        peer_median = statistics.median(peer_fps)
        interp = statistics.median(ours)
        transl = statistics.median(theirs) if theirs else None
        lowest["interp"] = min(lowest.get("interp", 1e9), interp / peer_median)
        if transl:
            lowest["transl"] = min(lowest.get("transl", 1e9), transl / peer_median)
        cell = lambda value, width, fmt: f"{value:>{width}{fmt}}" if value else f"{'-':>{width}}"
        print(f"{name:<20}{frames:>7}{interp:>12.0f}{cell(transl, 12, '.0f')}{peer_median:>10.0f}"
              f"{interp / peer_median:>10.2f}{cell(transl and transl / peer_median, 10, '.2f')}{max(peaks):>10.1f}",
              flush=True)
    summary = ", ".join(f"{k} {v:.2f}" for k, v in lowest.items())
    print(f"lowest ratio: {summary or 'none'} (medians of {args.runs} alternating runs)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("program")
    parser.add_argument("shared")
    parser.add_argument("--frames", type=int, default=3000, help="frames of each play and no-input run")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-translate", action="store_true", help="leave the translated build out")
    args = parser.parse_args()
    peer = os.path.join(args.shared, "tools", "peer-bench", "peer-bench")
    roms = {name: os.path.join(args.shared, "roms", path) for name, path in GAMES.items()}
    plays = os.path.join(args.shared, "roms", "games", "play")

    translated = {}
    if not args.no_translate:
        for rom in roms.values():
            if os.path.exists(rom):
                translated[rom] = translated_program(os.path.dirname(HERE), rom)

    play_rows = [(f"{name} play", rom, os.path.join(plays, f"{name}.txt"), args.frames) for name, rom in roms.items()]
    play_rows.append(("thwaite dialogue", roms["thwaite"], os.path.join(HERE, "thwaite-dialogue.txt"),
                      max(args.frames, 6000)))
    table("Real play (scripted input, the same script on both sides)", play_rows, args, peer, translated)
    table("No input (title screens)", [(name, rom, None, args.frames) for name, rom in roms.items()], args, peer,
          translated)


if __name__ == "__main__":
    main()
