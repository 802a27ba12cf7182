#!/usr/bin/env python3
"""Headless speed of each game, translated and interpreted, against an established emulator.

For every game in the shared ROM folder: scripts/translate.sh makes its native code from
scratch (timed: translation and compilation) with no trace, the way a first start makes it; the
program with it plays the game's script from roms/games/play/ once with --trace, and the native code
made again with that trace (the player's profile loop) is the traced build. Both are
measured. Without scripts/translate.sh (or with --no-translate) their columns stay empty.

Each translated column has its share of instructions run natively (1 - the instructions its run
interpreted / the instructions of the interpreted run, the same emulation instruction for
instruction) and its speed over the interpreted build's, the median of the ratios of runs made
side by side. A translated run that never entered native code stops the benchmark.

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


EXIT_LINE = re.compile(r"recompiled entries: (\d+), interpreted blocks: \d+ \((\d+) instructions")


def run_ours(program, rom, frames, script, extra=()):
    """Frames per second of one run, with its native entries and interpreted instructions."""
    start = time.perf_counter()
    out = subprocess.run(our_command(program, rom, frames, script, extra), stdout=subprocess.DEVNULL,
                         stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if out.returncode != 0:
        sys.exit(f"error: {program} failed on {rom}:\n{out.stderr.decode(errors='replace')}")
    match = EXIT_LINE.search(out.stderr.decode(errors="replace"))
    entries, instructions = (int(match.group(1)), int(match.group(2))) if match else (0, 0)
    return frames / elapsed, entries, instructions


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


def translated_programs(args, rom, script, cache):
    """The program translated with no trace, the one translated after one trace run of `script`
    with it, and the first translation's seconds."""
    first, seconds = translate(args.root, args.build, rom, cache)
    trace = os.path.join(cache, os.path.basename(rom) + ".trace")
    run_ours(first, rom, args.frames, script, ["--trace", trace])
    traced, _ = translate(args.root, args.build, rom, cache, [trace])
    return {"static": first, "traced": traced}, seconds


def table(title, rows, args, programs):
    print(f"\n{title}")
    print(f"{'scene':<18}{'frames':>7}{'interp fps':>11}{'static fps':>11}{'native':>7}{'/interp':>8}"
          f"{'traced fps':>11}{'native':>7}{'/interp':>8}{'peer fps':>9}{'interp x':>9}{'traced x':>9}"
          f"{'peak MiB':>9}")
    lowest = {}
    for name, rom, script, frames in rows:
        missing = [path for path in (rom, script) if path and not os.path.exists(path)]
        if missing:
            print(f"{name:<18} skipped: {missing[0]} not found")
            continue
        kinds = programs.get(rom, {})
        fps = {kind: [] for kind in kinds}
        ratios = {kind: [] for kind in kinds}
        interp, peer = [], []
        native = {}
        for _ in range(args.runs):  # alternate, so drift in machine load hits all alike
            i, _, total = run_ours(args.interpreted, rom, frames, script)
            interp.append(i)
            for kind, program in kinds.items():
                t, entries, interpreted = run_ours(program, rom, frames, script)
                if entries == 0:
                    sys.exit(f"error: the {kind} translation of {name} never entered native code")
                fps[kind].append(t)
                ratios[kind].append(t / i)
                native[kind] = 1 - interpreted / total if total else 0.0
            peer.append(run_peer(args.peer, rom, frames, script))
        peaks = [peak_memory(program, rom, frames, script) for program in (*kinds.values(), args.interpreted)]
        peaks = [peak for peak in peaks if peak is not None]
        peak_text = f"{max(peaks):>9.1f}" if peaks else f"{'-':>9}"
        p = statistics.median(peer)
        i = statistics.median(interp)
        lowest["interp/peer"] = min(lowest.get("interp/peer", float("inf")), i / p)
        columns = ""
        for kind in ("static", "traced"):
            if kind in fps:
                ratio = statistics.median(ratios[kind])
                lowest[f"{kind}/interp"] = min(lowest.get(f"{kind}/interp", float("inf")), ratio)
                columns += f"{statistics.median(fps[kind]):>11.0f}{native[kind]:>7.0%}{ratio:>8.2f}"
            else:
                columns += f"{'-':>11}{'-':>7}{'-':>8}"
        traced_x = f"{statistics.median(fps['traced']) / p:>9.2f}" if "traced" in fps else f"{'-':>9}"
        print(f"{name:<18}{frames:>7}{i:>11.0f}{columns}{p:>9.0f}{i / p:>9.2f}{traced_x}{peak_text}", flush=True)
    summary = ", ".join(f"{k} {v:.2f}" for k, v in lowest.items())
    print(f"lowest ratios: {summary or 'none'} (medians of {args.runs} alternating runs)")


def run_ahead_table(rows, args, programs):
    """Microseconds per frame with 0-3 frames run ahead, and what run-ahead adds as a share of a
    60 Hz frame. A run-ahead frame replays only when the buttons change: the script's own changes,
    and as the worst case a button that changes every frame."""
    print("\nRun-ahead: microseconds per frame (whole process), and what run-ahead adds in % of a 60 Hz frame")
    print(f"{'scene':<22}{'build':<7}" + "".join(f"{'N=' + str(n):>9}" for n in range(4))
          + "".join(f"{'+% N=' + str(n):>10}" for n in range(1, 4)))
    period_us = 1e6 / 60
    with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as toggling:
        for frame in range(1, max(args.frames, 1) + 1):
            toggling.write(f"{frame} {'A' if frame % 2 else ''}\n")
    try:
        for name, rom, script, frames in rows:
            if not os.path.exists(rom) or not os.path.exists(script):
                continue
            for scene, scene_script in ((f"{name} play", script), (f"{name} A every other", toggling.name)):
                builds = [("interp", args.interpreted)] + ([("transl", programs[rom]["traced"])] if rom in programs else [])
                for build, program in builds:
                    cost = []
                    for n in range(4):
                        runs = [run_ours(program, rom, frames, scene_script, ["--run-ahead", str(n)])[0]
                                for _ in range(args.runs)]
                        cost.append(1e6 / statistics.median(runs))
                    extra = [(cost[n] - cost[0]) / period_us * 100 for n in range(1, 4)]
                    print(f"{scene:<22}{build:<7}" + "".join(f"{c:>9.0f}" for c in cost)
                          + "".join(f"{e:>10.1f}" for e in extra), flush=True)
    finally:
        os.unlink(toggling.name)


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
                    programs[rom], seconds = translated_programs(args, rom, scripts[name], cache)
                    print(f"{name}: translated from scratch in {seconds:.1f} s", flush=True)
        play = [(f"{name} play", rom, scripts[name], args.frames) for name, rom in roms.items()]
        play.append(("thwaite dialogue", roms["thwaite"], os.path.join(HERE, "thwaite-dialogue.txt"),
                     max(args.frames, 6000)))
        table("Real play (scripted input, the same script on both sides)", play, args, programs)
        table("No input (title screens)", [(name, rom, None, args.frames) for name, rom in roms.items()], args,
              programs)
        run_ahead_table([(name, rom, scripts[name], args.frames) for name, rom in roms.items()], args, programs)
    if translating:
        print("(static: translated with no trace; traced: after one trace run of the game's play script;"
              " native: share of instructions run natively; /interp: speed over the interpreted build)")


if __name__ == "__main__":
    main()
