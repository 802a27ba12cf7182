// Feeds arbitrary bytes to the button-script reader as a script file. Every line, however long,
// must give at most one entry, and exactly the entry that line read on its own gives: a line is
// never split into commands of its own.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/diagnostics.h"

namespace {

struct entry_t {
    int64_t frame;
    uint8_t buttons;
    bool operator==(const entry_t&) const = default;
};

// The entry of one line read on its own, by the format's rules ("#" comment, "%ld %31s").
bool line_entry(const std::string& line, entry_t* entry) {
    if (line.empty() || line[0] == '#') return false;
    const char* text = line.c_str();
    char* end;
    entry->frame = strtol(text, &end, 10);
    if (end == text) return false;
    static const char letters[] = "ABsSUDLR";
    entry->buttons = 0;
    while (*end == ' ' || (*end >= '\t' && *end <= '\r')) end++;
    for (int n = 0; n < 31 && *end && !(*end == ' ' || (*end >= '\t' && *end <= '\r')); n++, end++)
        if (const char* at = strchr(letters, *end)) entry->buttons |= (uint8_t)(1 << (at - letters));
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = std::string(getenv("TMPDIR") && *getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                                    "/script_fuzz_" + std::to_string(getpid()) + ".txt";
    FILE* f = fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) fwrite(data, 1, size, f);
    fclose(f);

    std::vector<entry_t> expected;
    const std::string text((const char*)data, size);
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        end = end == std::string::npos ? text.size() : end + 1;
        entry_t e;
        if (line_entry(text.substr(at, end - at), &e)) expected.push_back(e);
        at = end;
    }

    scripted_input_t script = {};
    if (!diag_read_script(path.c_str(), &script)) abort();  // a regular file with any bytes in it is read
    std::vector<entry_t> got;
    for (int64_t i = 0; i < script.count; i++) got.push_back({script.frames[i], script.buttons[i]});
    free(script.frames);
    free(script.buttons);
    if (got != expected) abort();
    return 0;
}
