#!/usr/bin/env python3
"""Headless speed of each game, translated and interpreted, against an established emulator.

For every game in the shared ROM folder: scripts/translate.sh makes its native code from scratch
(timed: translation and compilation), with which the program plays the game's script from
roms/games/play/ once with --trace; the program with the native code made again with that trace
(the player's profile loop) is the translated build. Without scripts/translate.sh (or with --no-translate) that column stays
empty.

Two tables. The first is real play: every game with its script, and thwaite kept in its first
dialogue by bench/thwaite-dialogue.txt for 6000 frames, the same script driving the peer. The
second is the same games with no input, which mostly measures title screens. Each row runs the
translated build, the interpreted build and the peer one after the other, RUNS times, so that
drift in the machine's load hits all of them alike, and prints the median frame rates, the ratios
to the peer and the peak resident memory of our runs (measured by GNU time in one more run, when
/usr/bin/time is there). Our figures are whole processes, start-up included; the peer times only
its frame loop.

usage: games.py ROOT BUILD SHARED_DIR [--frames N] [--runs N] [--no-translate]
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
GNU_TIME = "/usr/bin/time"
GAMES = {"nes15": "nes15/nes15-NTSC.nes", "thwaite": "thwaite.nes", "pulsar": "pulsar.nes"}


def our_command(program, rom, frames, script, extra=()):
    """`program` is the program's path, or a list: the program and its native code option."""
    command = [*(program if isinstance(program, list) else [program]), "--headless", "--no-audio", "--frames",
               str(frames), *extra]
    if script:
        command += ["--input", script]
    return command + [rom]


def run_ours(program, rom, frames, script, extra=()):
    start = time.perf_counter()
    out = subprocess.run(our_command(program, rom, frames, script, extra), stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if out.returncode != 0:
        sys.exit(f"error: {program} failed on {rom}:\n{out.stderr.decode(errors='replace')}")
    return frames / elapsed


def peak_memory(program, rom, frames, script):
    """Peak resident memory in MiB, from GNU time in a run of its own (None without it).

    A child's own maximum would include the pages of this Python process it was forked from."""
    if not os.path.exists(GNU_TIME):
        return None
    out = subprocess.run([GNU_TIME, "-f", "peak %M", *our_command(program, rom, frames, script)],
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    match = re.search(r"^peak (\d+)$", out.stderr, re.M)
    return int(match.group(1)) / 1024.0 if out.returncode == 0 and match else None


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
    native = out.stdout.strip().splitlines()[-1]
    return [os.path.join(build, "gloamcrest"), "--native", native], time.perf_counter() - start


def translated_program(args, rom, script, cache):
    """The program translated after one trace run of `script`, and the first translation's seconds."""
    first, seconds = translate(args.root, args.build, rom, cache)
    trace = os.path.join(cache, os.path.basename(rom) + ".trace")
    run_ours(first, rom, args.frames, script, ["--trace", trace])
    program, _ = translate(args.root, args.build, rom, cache, [trace])
    return program, seconds


def table(title, rows, args, programs):
    print(f"\n{title}")
    print(f"{'scene':<18}{'frames':>7}{'transl fps':>11}{'interp fps':>11}{'peer fps':>10}{'transl x':>9}"
          f"{'interp x':>9}{'peak MiB':>9}")
    lowest = {}
    for name, rom, script, frames in rows:
        missing = [path for path in (rom, script) if path and not os.path.exists(path)]
        if missing:
            print(f"{name:<18} skipped: {missing[0]} not found")
            continue
        native = programs.get(rom)
        transl, interp, peer = [], [], []
        for _ in range(args.runs):  # alternate, so drift in machine load hits all alike
            if native:
                transl.append(run_ours(native, rom, frames, script))
            interp.append(run_ours(args.interpreted, rom, frames, script))
            peer.append(run_peer(args.peer, rom, frames, script))
        peaks = [peak_memory(program, rom, frames, script) for program in (native, args.interpreted) if program]
        peaks = [peak for peak in peaks if peak is not None]
        peak_text = f"{max(peaks):>9.1f}" if peaks else f"{'-':>9}"
        p = statistics.median(peer)
        t = statistics.median(transl) if transl else None
        i = statistics.median(interp)
        lowest["interp"] = min(lowest.get("interp", float("inf")), i / p)
        if t:
            lowest["transl"] = min(lowest.get("transl", float("inf")), t / p)
        t_fps, t_ratio = (f"{t:>11.0f}", f"{t / p:>9.2f}") if t else (f"{'-':>11}", f"{'-':>9}")
        print(f"{name:<18}{frames:>7}{t_fps}{i:>11.0f}{p:>10.0f}{t_ratio}{i / p:>9.2f}{peak_text}",
              flush=True)
    summary = ", ".join(f"{k} {v:.2f}" for k, v in lowest.items())
    print(f"lowest ratio to the peer: {summary or 'none'} (medians of {args.runs} alternating runs)")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("root")
    parser.add_argument("build")
    parser.add_argument("shared")
    parser.add_argument("--frames", type=int, default=3000, help="frames of each play and no-input run")
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--no-translate", action="store_true", help="leave the translated build out")
    args = parser.parse_args()
    args.peer = os.path.join(args.shared, "tools", "peer-bench", "peer-bench")
    args.interpreted = os.path.join(args.build, "gloamcrest")
    roms = {name: os.path.join(args.shared, "roms", "games", path) for name, path in GAMES.items()}
    scripts = {name: os.path.join(args.shared, "roms", "games", "play", f"{name}.txt") for name in GAMES}
    translating = not args.no_translate and os.path.exists(os.path.join(args.root, "scripts", "translate.sh"))

    with tempfile.TemporaryDirectory() as cache:
        programs = {}
        if translating:
            for name, rom in roms.items():
                if os.path.exists(rom) and os.path.exists(scripts[name]):
                    programs[rom], seconds = translated_program(args, rom, scripts[name], cache)
                    print(f"{name}: translated from scratch in {seconds:.1f} s", flush=True)
        play = [(f"{name} play", rom, scripts[name], args.frames) for name, rom in roms.items()]
        play.append(("thwaite dialogue", roms["thwaite"], os.path.join(HERE, "thwaite-dialogue.txt"),
                     max(args.frames, 6000)))
        table("Real play (scripted input, the same script on both sides)", play, args, programs)
        table("No input (title screens)", [(name, rom, None, args.frames) for name, rom in roms.items()], args,
              programs)
    if translating:
        print("(translated after one trace run of the game's play script)")


if __name__ == "__main__":
    main()
