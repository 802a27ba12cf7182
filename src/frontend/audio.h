// Audio output: hands the sound unit's samples to the playback stream once per frame.
#pragma once
#include <cstddef>
#include <cstdint>

// Bytes the stream may hold queued before the whole backlog is dropped (250 ms at 48000 Hz mono).
constexpr int audio_backlog_limit = 24000;
constexpr size_t audio_chunk_samples = 4096;

// s = s * volume / 100 in 32-bit arithmetic, truncating toward zero.
void audio_scale_samples(int16_t* samples, size_t count, int volume);

// Scales n samples in place and queues them to the context's audio stream; nothing when there is none.
void audio_queue_samples(int16_t* samples, size_t count, int volume);
// The last sample queued, as it was before the volume: where the sound stands.
extern int16_t audio_last_sample;
// Drops the whole queued backlog once it passes audio_backlog_limit.
void audio_limit_backlog();
// How much sound the stream holds queued, in frames of the game (0 without a stream).
double audio_queued_frames();
// With frames run ahead the sound already trails the picture by them, so the queue is kept this
// short: while it holds more, a real frame's sound is dropped whole.
constexpr double audio_short_queue_frames = 4.0;
// Steers the queue toward two frames by playing the stream up to 0.5% faster or slower (a pitch
// change no one hears), which takes up the drift between the game's pacing and the device's
// clock; `on` false plays it at its own rate again.
void audio_steer_queue(double queued_frames, bool on);

// Drains every sample the APU holds, scales it by `volume` and queues it to the context's audio
// stream (dropped when there is no stream), then clears the stream if its backlog passed the limit.
void audio_hand_off(int volume);

// Drains every sample the APU holds and throws it away.
void audio_discard();
