// The speed shortcuts. Each reaches exactly the state, frames and samples the plain way reaches,
// with less work; the machinery of each stays in the unit it serves, their switches are here.
// All are on by default; tests turn each off to compare against the plain way.
//
// poll_hold (runtime/machine.cpp): while the IRQ line is held up with I set, every block end polls.
//   Until the PPU runs dot 1 of its next line such a poll can only return 0, so it skips the
//   catch-ups; the sound unit is brought up to date where its lag could show.
// loop_repeat (runtime/loop_repeat.cpp): passes of a waiting loop that leave the registers, RAM and
//   controller ports as they found them and touch nothing else, and the passes of a DEX/DEY/INX/INY
//   delay loop, are counted off up to the next vertical blank instead of interpreted, with every
//   deadline test made where it would be. Translated wait and delay loops (runtime/wait_loop.cpp)
//   count off their passes up to the next deadline test that can do anything; other translated
//   loops hand themselves to the loop repeat now and then at a back edge (loop_back_edge).
// status_wait (runtime/status_wait.cpp): passes of a loop that only reads $2002 and branches back
//   are counted off up to the read that sees the status change (vertical blank, a sprite-0 hit, the
//   clear at the pre-render line), with every deadline test made where it would be.
// quiet_lines (runtime/machine.cpp): while no interrupt can be taken, the wait loops above leave
//   out the polls before line 240 starts and make the first one after; the picture and sound units
//   catch up in one step instead of one a line.
// sound_batches (apu/fast_path.cpp): the sound unit jumps over stretches of cycles in which no channel
//   output changes; off, it steps every cycle literally.
// line_reuse (ppu/render.cpp): a visible line whose inputs are unchanged since its last drawing
//   is left as it stands instead of drawn again.
#pragma once

struct speed_switches_t {
    bool poll_hold;
    bool loop_repeat;
    bool sound_batches;
    bool line_reuse;
    bool status_wait;
    bool quiet_lines;
};
extern speed_switches_t speed_switches;
