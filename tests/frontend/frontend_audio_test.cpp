// Volume scaling, the hand-off into the playback stream and its backlog limit.
#include <gtest/gtest.h>

#include <vector>

#include "apu/apu.h"
#include "frontend/audio.h"
#include "frontend_test_util.h"

TEST(FrontendAudio, VolumeScalesAndTruncatesTowardZero) {
    struct {
        int volume;
        std::vector<int16_t> in, out;
    } cases[] = {
        {100, {-32768, -3, -1, 0, 1, 3, 32767}, {-32768, -3, -1, 0, 1, 3, 32767}},
        {0, {-32768, -3, 0, 3, 32767}, {0, 0, 0, 0, 0}},
        {50, {-32768, -3, -1, 1, 3, 32767}, {-16384, -1, 0, 0, 1, 16383}},
        {80, {-32768, -7, 7, 32767}, {-26214, -5, 5, 26213}},
        {1, {-199, -99, 99, 32767}, {-1, 0, 0, 327}},
    };
    // Each case scales a copy, because audio_scale_samples rewrites the buffer in place and the
    // table's input must stay intact for the failure message.
    for (auto& c : cases) {
        std::vector<int16_t> s = c.in;
        audio_scale_samples(s.data(), s.size(), c.volume);
        EXPECT_EQ(s, c.out) << "volume " << c.volume;
    }
}

// Gives each test its own mono signed 16-bit 48 kHz stream, with the same format on both sides so
// that samples read back byte for byte as they were queued.
class FrontendAudioStream : public ::testing::Test {
  protected:
    void SetUp() override {
        frontend_reset_globals();
        SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, 48000};
        frontend_context.audio_stream = SDL_CreateAudioStream(&format, &format);
        ASSERT_NE(frontend_context.audio_stream, nullptr) << SDL_GetError();
    }
    void TearDown() override {
        SDL_DestroyAudioStream(frontend_context.audio_stream);
        frontend_context.audio_stream = nullptr;
    }
    std::vector<int16_t> read_back() {
        // The stream counts bytes, and each mono 16-bit sample takes 2, so the sample count is
        // half the byte count.
        std::vector<int16_t> out(SDL_GetAudioStreamAvailable(frontend_context.audio_stream) / 2);
        int got = SDL_GetAudioStreamData(frontend_context.audio_stream, out.data(), (int)(out.size() * 2));
        // A failed read returns a negative count; the vector is then emptied instead of being
        // resized from it.
        out.resize(got > 0 ? got / 2 : 0);
        return out;
    }
};

TEST_F(FrontendAudioStream, QueuesScaledSamplesInOrder) {
    std::vector<int16_t> first = {1000, -1000, -3}, second = {3, 32767};
    audio_queue_samples(first.data(), first.size(), 50);
    audio_queue_samples(second.data(), second.size(), 50);
    // Both batches come out in call order, each scaled at 50: 1000 becomes 500, -3 becomes -1 and
    // 3 becomes 1.
    EXPECT_EQ(read_back(), (std::vector<int16_t>{500, -500, -1, 1, 16383}));

    // Silence keeps its length.
    std::vector<int16_t> loud(800, 12345);
    // At volume 0 the samples are still queued as zeros, so the stream does not run short.
    audio_queue_samples(loud.data(), loud.size(), 0);
    EXPECT_EQ(read_back(), std::vector<int16_t>(800, 0));
}

TEST_F(FrontendAudioStream, BacklogAboveTheLimitIsDroppedAtOnce) {
    // audio_backlog_limit is a byte count, so half as many 16-bit samples fill the stream exactly
    // to it.
    std::vector<int16_t> samples(audio_backlog_limit / 2, 100);
    audio_queue_samples(samples.data(), samples.size(), 100);
    audio_limit_backlog();  // exactly at the limit: kept
    EXPECT_EQ(SDL_GetAudioStreamQueued(frontend_context.audio_stream), audio_backlog_limit);

    int16_t one = 7;
    // One more sample puts the stream 2 bytes over the limit, and the whole backlog goes, not just
    // the excess.
    audio_queue_samples(&one, 1, 100);
    audio_limit_backlog();
    EXPECT_EQ(SDL_GetAudioStreamQueued(frontend_context.audio_stream), 0);

    // Playback continues with what comes next.
    audio_queue_samples(&one, 1, 100);
    EXPECT_EQ(read_back(), std::vector<int16_t>{7});
}

// A silent run (no stream, or a headless one discarding) still empties the sound unit's ring every
// frame, more than a chunk at a time, so the ring never fills.
TEST(FrontendAudio, WithoutAStreamSamplesAreDrainedAndDropped) {
    frontend_reset_globals();
    std::vector<int16_t> s = {100, 200};
    audio_queue_samples(s.data(), s.size(), 50);
    // With no stream, the caller's buffer is left unscaled.
    EXPECT_EQ(s, (std::vector<int16_t>{100, 200})) << "scaled for a stream that is not there";
    audio_limit_backlog();
    // Unary + turns each captureless lambda into a plain function pointer, so both drains run over
    // the same ring setup.
    for (void (*drain)() : {+[] { audio_hand_off(80); }, +[] { audio_discard(); }}) {
        apu_state.read_index = 100;
        // The writer is set two chunks and 5 samples ahead of the reader, wrapped by the ring
        // size, so a drain that took one chunk per call would leave samples behind.
        apu_state.write_index = (100 + 2 * audio_chunk_samples + 5) % apu_ring_size;
        drain();
        EXPECT_EQ(apu_state.read_index, apu_state.write_index);
    }
}
