// Volume scaling, the hand-off into the playback stream and its backlog limit.
#include <gtest/gtest.h>

#include <vector>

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
    for (auto& c : cases) {
        std::vector<int16_t> s = c.in;
        audio_scale_samples(s.data(), s.size(), c.volume);
        EXPECT_EQ(s, c.out) << "volume " << c.volume;
    }
}

class FrontendAudioStream : public ::testing::Test {
  protected:
    void SetUp() override {
        frontend_reset_globals();
        SDL_AudioSpec format = {SDL_AUDIO_S16LE, 1, 48000};
        audio_stream = SDL_CreateAudioStream(&format, &format);
        ASSERT_NE(audio_stream, nullptr) << SDL_GetError();
    }
    void TearDown() override {
        SDL_DestroyAudioStream(audio_stream);
        audio_stream = nullptr;
    }
    std::vector<int16_t> read_back() {
        std::vector<int16_t> out(SDL_GetAudioStreamAvailable(audio_stream) / 2);
        int got = SDL_GetAudioStreamData(audio_stream, out.data(), (int)(out.size() * 2));
        out.resize(got > 0 ? got / 2 : 0);
        return out;
    }
};

TEST_F(FrontendAudioStream, QueuesScaledSamplesInOrder) {
    std::vector<int16_t> first = {1000, -1000, -3}, second = {3, 32767};
    audio_queue_samples(first.data(), first.size(), 50);
    audio_queue_samples(second.data(), second.size(), 50);
    EXPECT_EQ(read_back(), (std::vector<int16_t>{500, -500, -1, 1, 16383}));

    // Silence keeps its length.
    std::vector<int16_t> loud(800, 12345);
    audio_queue_samples(loud.data(), loud.size(), 0);
    EXPECT_EQ(read_back(), std::vector<int16_t>(800, 0));
}

TEST_F(FrontendAudioStream, BacklogAboveTheLimitIsDroppedAtOnce) {
    std::vector<int16_t> samples(audio_backlog_limit / 2, 100);
    audio_queue_samples(samples.data(), samples.size(), 100);
    audio_limit_backlog();  // exactly at the limit: kept
    EXPECT_EQ(SDL_GetAudioStreamQueued(audio_stream), audio_backlog_limit);

    int16_t one = 7;
    audio_queue_samples(&one, 1, 100);
    audio_limit_backlog();
    EXPECT_EQ(SDL_GetAudioStreamQueued(audio_stream), 0);

    // Playback continues with what comes next.
    audio_queue_samples(&one, 1, 100);
    EXPECT_EQ(read_back(), std::vector<int16_t>{7});
}

TEST(FrontendAudio, WithoutAStreamSamplesAreDropped) {
    frontend_reset_globals();
    std::vector<int16_t> s = {100, 200};
    audio_queue_samples(s.data(), s.size(), 50);
    audio_limit_backlog();
    audio_hand_off(80);
    audio_discard();
    SUCCEED();
}
