// The latency probe (--latency-probe BUTTON F): holds BUTTON from real frame F for a few frames
// and prints on standard error the first frame whose shown picture differs from the same run
// without the press.
//
// The run without the press is made by the program itself: at the block boundary after frame
// F - 1 it keeps a copy of the machine, run-ahead's records and the frame host's input state,
// runs the reference frames F ... F + window - 1 noting a hash of each shown picture (without
// writing the RAM log, the audio dump or the timed save, and without ending the run), then puts
// the copy back and runs the same frames with the press, comparing.
#pragma once
#include <cstdint>

constexpr int latency_probe_hold_frames = 8;
constexpr int latency_probe_window = 120;

// The buttons the probe presses at real frame f.
uint8_t latency_probe_buttons(int64_t f);
// True while the reference frames run: their outputs are not the run's.
bool latency_probe_reference();
// After real frame f has been shown with the picture `shown` (256 x 240 colour indices).
void latency_probe_end_frame(int64_t f, const uint8_t* shown);
