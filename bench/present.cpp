// Cost of a presented frame in a real window with the options menu closed and no toast, against
// the same presents with no menu set up at all: the closed menu must add no work.
//
//   bench_present [presents]     default 600 presents per run, seven rounds of both, alternating;
//                                needs a display (run under xvfb-run without one)
#include <SDL3/SDL.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frontend/context.h"
#include "frontend/video.h"
#include "ppu/ppu.h"
#include "ui/menu.h"

static double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Mean nanoseconds of one convert-and-present of the current frame.
static double run(int presents) {
    uint64_t start = SDL_GetTicksNS();
    for (int i = 0; i < presents; i++) {
        upload_frame(ppu_frame_buffer(), 256, 240);
        present_frame();
    }
    return (double)(SDL_GetTicksNS() - start) / presents;
}

int main(int argc, char** argv) {
    const int presents = argc > 1 ? atoi(argv[1]) : 600;
    if (!SDL_Init(SDL_INIT_VIDEO) ||
        !SDL_CreateWindowAndRenderer("present benchmark", 768, 720, 0, &frontend_context.window, &frontend_context.renderer)) {
        fprintf(stderr, "bench_present: %s\n", SDL_GetError());
        return 1;
    }
    SDL_SetRenderVSync(frontend_context.renderer, 0);
    // The menu reads and writes settings.ini: keep it away from the player's own.
    const char* tmp = getenv("TMPDIR");
    std::string folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/bench_present_" + std::to_string(getpid());
    std::string make = "mkdir -p '" + folder + "'";
    if (system(make.c_str()) != 0) return 1;
    SDL_SetEnvironmentVariable(SDL_GetEnvironment(), "XDG_DATA_HOME", folder.c_str(), true);
    frontend_forget_data_folder();

    run(presents / 4);  // warm-up: the renderer's first frames set up its pipeline
    // Rounds alternate which kind runs first, so that a machine growing busier favours neither.
    std::vector<double> without, closed, ratios;
    for (int round = 0; round < 7; round++) {
        double none = 0, with_menu = 0;
        for (int half = 0; half < 2; half++) {
            if ((half == 0) == (round % 2 == 0)) {
                none = run(presents);
                continue;
            }
            if (!menu_init(frontend_context.window, frontend_context.renderer)) {
                fprintf(stderr, "bench_present: menu unavailable\n");
                return 1;
            }
            with_menu = run(presents);
            menu_shutdown();
        }
        without.push_back(none);
        closed.push_back(with_menu);
        ratios.push_back(with_menu / none);
    }
    printf("present, no menu set up:         %8.1f us (median of 7 x %d)\n", median(without) / 1000, presents);
    printf("present, menu closed, no toast:  %8.1f us\n", median(closed) / 1000);
    printf("median of the paired ratios:     %8.3f\n", median(ratios));
    std::string clean = "rm -rf '" + folder + "'";
    if (system(clean.c_str()) != 0) return 1;
    SDL_Quit();
    return 0;
}
