// Replacing a file: the new contents arrive whole, under the old file's permission bits, through a
// link that is the target, and never through a link planted where the temporary file would go.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "runtime/file_io.h"

namespace fs = std::filesystem;

namespace {

// Reads the whole file as raw bytes. If the file cannot be opened, the stream fails, the iterator
// range is empty and the result is an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The unnamed stream is destroyed at the end of the statement, so the bytes are flushed and the
// file is closed before put returns. An existing file is truncated.
void put(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Keeps only the permission bits (mask 0777) and returns 0 when stat fails, so a missing file
// reads as mode 0. stat follows links, so a link reports its linked file's mode.
unsigned mode_of(const fs::path& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

// umask can only be read by setting it, so this sets 022, puts the old mask back and returns it.
// With a mask of 022, a plain create gives 0666 & ~022 = 0644.
unsigned umask_now() {
    const mode_t mask = umask(022);
    umask(mask);
    return mask;
}

// The names a planting user would pick: those the program's writes used to take.
const char* const victim_contents = "the player's own file, not to be touched";

// This is a global because forced_temporary_name must fit a plain function-pointer hook and cannot
// capture. A case's prepare sets it before it installs the hook.
fs::path forced_name;
// Ignores the target path and always hands back forced_name, which snprintf truncates to size.
// Every temporary name the write asks for is therefore the planted one.
void forced_temporary_name(char* name, size_t size, const char*) { snprintf(name, size, "%s", forced_name.c_str()); }

// Holds the outcome from either the in-process call or the child's reply, so the case loop checks
// both the same way.
struct write_result_t {
    bool ok;
    std::string error;
};

// The write, in a child process that has given up root when the test runs as root, so that a
// folder without write permission refuses it as it would refuse the player.
write_result_t write_as_other_user(const fs::path& target, const std::string& bytes) {
    int pipe_fds[2];
    // The pipe is the only way back from the child, whose own memory the parent cannot see.
    if (pipe(pipe_fds) != 0) return {false, "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        close(pipe_fds[0]);
        // Drops root only when running as root. If setuid fails, the child exits with status 2,
        // which the parent reports as "child failed" rather than a write result.
        if (geteuid() == 0 && setuid(65534) != 0) _exit(2);
        const char* error = "";
        const bool ok = file_replace_with(target.c_str(), bytes.data(), bytes.size(), &error);
        // The reply is one byte, '1' or '0', followed by the error text with no terminator. The
        // parent splits it at the first byte.
        const std::string reply = std::string(ok ? "1" : "0") + error;
        // _exit ends the child without running exit handlers or the copied gtest state. A short
        // write makes the status 3.
        _exit(write(pipe_fds[1], reply.data(), reply.size()) == (ssize_t)reply.size() ? 0 : 3);
    }
    // The parent closes its write end so that read returns 0 when the child exits without writing,
    // instead of waiting for more data.
    close(pipe_fds[1]);
    // The buffer is zero-filled and read holds at most 255 bytes, so reply + 1 is always
    // NUL-terminated.
    char reply[256] = {};
    const ssize_t n = read(pipe_fds[0], reply, sizeof reply - 1);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // No reply byte, an abnormal exit or a non-zero status all give the same failure, so a setuid
    // failure never passes as a refused write.
    if (n < 1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, "child failed"};
    return {reply[0] == '1', reply + 1};
}

class FileReplace : public testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        // mkdtemp replaces the XXXXXX and creates the folder with mode 0700.
        char name[] = "/tmp/gloam_file_io_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        chmod(dir.c_str(), 0755);  // the child without root must reach into it
    }
    void TearDown() override {
        // Puts the random generator back in case a failed case left the forced one installed.
        file_temporary_name = file_random_temporary_name;
        // Restores write and search permission before remove_all deletes everything beneath the
        // folder.
        chmod(dir.c_str(), 0755);
        fs::remove_all(dir);
    }
};

struct replace_case_t {
    const char* name;
    // Prepares the folder and returns the path to write.
    std::function<fs::path(const fs::path& dir)> prepare;
    bool ok;
    // Compared only when ok is false. It is the text the write reports through its error argument.
    const char* error;  // when !ok
    // Checks what the folder holds afterwards.
    std::function<void(const fs::path& dir, const char* name)> check;
    // When true, the write runs in the forked child through write_as_other_user.
    bool as_other_user = false;
};

// Only the named entries are left in `folder`: no temporary file stays behind.
void expect_only(const fs::path& folder, std::initializer_list<const char*> names, const char* name) {
    // Every entry must be one of names, and the total must equal names.size(). A leftover
    // temporary file fails the first check, and a missing expected entry fails the count.
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
        count++;
        bool known = false;
        // Compares only the final path component against each expected name.
        for (const char* n : names) known |= entry.path().filename() == n;
        EXPECT_TRUE(known) << name << ": left behind " << entry.path();
    }
    EXPECT_EQ(count, names.size()) << name;
}

}  // namespace

TEST_F(FileReplace, CasesOfTargetAndPlantedNames) {
    const std::string bytes = "new contents\n";
    const replace_case_t cases[] = {
        {"plain new file", [](const fs::path& d) { return d / "out.bmp"; }, true, nullptr,
         [&](const fs::path& d, const char* name) {
             // check captures bytes by reference. This works because the cases array and bytes
             // share this test's scope, and every check runs inside the loop below.
             EXPECT_EQ(slurp(d / "out.bmp"), bytes) << name;
             // What a plain create gives: 0666 less the umask.
             EXPECT_EQ(mode_of(d / "out.bmp"), 0666u & ~umask_now()) << name;
             // After the rename, only the target remains and no temporary file is left in the
             // folder.
             expect_only(d, {"out.bmp"}, name);
         }},
        {"existing 0600 file keeps its mode",
         [](const fs::path& d) {
             put(d / "state1.sav", "old");
             // A umask-based create would give a different mode, so keeping 0600 shows the old
             // file's bits were carried over.
             chmod((d / "state1.sav").c_str(), 0600);
             return d / "state1.sav";
         },
         true, nullptr,
         [&](const fs::path& d, const char* name) {
             EXPECT_EQ(slurp(d / "state1.sav"), bytes) << name;
             EXPECT_EQ(mode_of(d / "state1.sav"), 0600u) << name;
         }},
        {"a target that is a link is written through, in the linked file's folder",
         [](const fs::path& d) {
             fs::create_directory(d / "real");
             put(d / "real" / "settings.ini", "old");
             chmod((d / "real" / "settings.ini").c_str(), 0640);
             // The target name is a link in d pointing at real/settings.ini, whose mode of 0640
             // must survive.
             fs::create_symlink(d / "real" / "settings.ini", d / "settings.ini");
             return d / "settings.ini";
         },
         true, nullptr,
         [&](const fs::path& d, const char* name) {
             // The link itself must still be a link, not a regular file put in its place.
             EXPECT_TRUE(fs::is_symlink(d / "settings.ini")) << name;
             EXPECT_EQ(slurp(d / "real" / "settings.ini"), bytes) << name;
             EXPECT_EQ(mode_of(d / "real" / "settings.ini"), 0640u) << name;
             // Both folders are checked: nothing may be left next to the real file, and nothing
             // beside the link.
             expect_only(d / "real", {"settings.ini"}, name);
             expect_only(d, {"settings.ini", "real"}, name);
         }},
        {"links planted at the names used before are never followed",
         [](const fs::path& d) {
             put(d / "victim", victim_contents);
             fs::create_symlink(d / "victim", d / "out.bmp.tmp");
             // Links are planted at the fixed .tmp name and at that name with this process's id
             // appended.
             fs::create_symlink(d / "victim", d / ("out.bmp.tmp" + std::to_string(getpid())));
             return d / "out.bmp";
         },
         true, nullptr,
         [&](const fs::path& d, const char* name) {
             EXPECT_EQ(slurp(d / "out.bmp"), bytes) << name;
             EXPECT_EQ(slurp(d / "victim"), victim_contents) << name;
             // The planted link is left alone, neither removed nor written through.
             EXPECT_TRUE(fs::is_symlink(d / "out.bmp.tmp")) << name;
         }},
        {"a generated name where a link was planted is refused",
         [](const fs::path& d) {
             put(d / "victim", victim_contents);
             put(d / "out.bmp", "old");
             // The forced temporary name is a link to victim, so the write must refuse to create
             // it. "File exists" is the strerror text for EEXIST.
             forced_name = d / "planted";
             fs::create_symlink(d / "victim", forced_name);
             file_temporary_name = forced_temporary_name;
             return d / "out.bmp";
         },
         false, "File exists",
         [&](const fs::path& d, const char* name) {
             EXPECT_EQ(slurp(d / "victim"), victim_contents) << name;
             // The refused write leaves the existing target with its old contents.
             EXPECT_EQ(slurp(d / "out.bmp"), "old") << name;
             EXPECT_TRUE(fs::is_symlink(d / "planted")) << name;
         }},
        {"a generated name where a dangling link was planted creates nothing through it",
         [](const fs::path& d) {
             forced_name = d / "planted";
             // The link dangles because victim is never created. A create that followed it would
             // make victim, which the check looks for.
             fs::create_symlink(d / "victim", forced_name);
             file_temporary_name = forced_temporary_name;
             return d / "out.bmp";
         },
         false, "File exists",
         [&](const fs::path& d, const char* name) {
             EXPECT_FALSE(fs::exists(d / "victim")) << name;
             EXPECT_FALSE(fs::exists(d / "out.bmp")) << name;
         }},
        {"a folder without write permission",
         [](const fs::path& d) {
             fs::create_directory(d / "locked");
             put(d / "locked" / "out.bmp", "old");
             chmod((d / "locked" / "out.bmp").c_str(), 0666);
             // The file is 0666 but its folder is 0555, so rewriting in place would succeed. The
             // expected failure shows the replacement needs a new entry in the folder. Root would
             // bypass the folder bits, hence as_other_user.
             chmod((d / "locked").c_str(), 0555);
             return d / "locked" / "out.bmp";
         },
         false, "Permission denied",
         [&](const fs::path& d, const char* name) {
             EXPECT_EQ(slurp(d / "locked" / "out.bmp"), "old") << name;
             // Write permission is restored so the next iteration's remove_all can delete the
             // folder's contents.
             chmod((d / "locked").c_str(), 0755);
             expect_only(d / "locked", {"out.bmp"}, name);
         },
         true},
        {"a target that is a folder",
         [](const fs::path& d) {
             fs::create_directory(d / "settings.ini");
             return d / "settings.ini";
         },
         false, "not a regular file",
         [&](const fs::path& d, const char* name) {
             EXPECT_TRUE(fs::is_directory(d / "settings.ini")) << name;
             // The folder is left untouched, with nothing created inside it.
             EXPECT_TRUE(fs::is_empty(d / "settings.ini")) << name;
         }},
        {"a target that is a FIFO",
         [](const fs::path& d) {
             // A FIFO is a non-regular file. Opening it for writing would wait for a reader, so it
             // must be refused as "not a regular file".
             mkfifo((d / "out.bmp").c_str(), 0644);
             return d / "out.bmp";
         },
         false, "not a regular file",
         [&](const fs::path& d, const char* name) { EXPECT_TRUE(fs::is_fifo(d / "out.bmp")) << name; }},
    };
    for (const replace_case_t& c : cases) {
        fs::path case_dir = dir / "case";
        // Each case starts from an empty folder. chmod follows because create_directory applies
        // the umask.
        fs::remove_all(case_dir);
        fs::create_directory(case_dir);
        chmod(case_dir.c_str(), 0755);
        // The hook is reset before prepare, so only a case that installs forced_temporary_name
        // itself uses it.
        file_temporary_name = file_random_temporary_name;
        const fs::path target = c.prepare(case_dir);
        write_result_t result;
        if (c.as_other_user) {
            result = write_as_other_user(target, bytes);
        } else {
            const char* error = "";
            result.ok = file_replace_with(target.c_str(), bytes.data(), bytes.size(), &error);
            result.error = error;
        }
        // The hook is reset again before check and the next case. TearDown covers a case that
        // aborts in between.
        file_temporary_name = file_random_temporary_name;
        EXPECT_EQ(result.ok, c.ok) << c.name;
        if (!c.ok) EXPECT_EQ(result.error, c.error) << c.name;
        c.check(case_dir, c.name);
    }
}

TEST_F(FileReplace, TemporaryNamesAreFreshAndStayInTheTargetsFolder) {
    char a[4352], b[4352];
    file_random_temporary_name(a, sizeof a, "/some/folder/out.bmp");
    file_random_temporary_name(b, sizeof b, "/some/folder/out.bmp");
    EXPECT_STRNE(a, b);
    EXPECT_EQ(fs::path(a).parent_path(), "/some/folder");
    // rfind(..., 0) == 0 is a prefix test: the name must start with the target path followed by a
    // dot.
    EXPECT_EQ(std::string(a).rfind("/some/folder/out.bmp.", 0), 0u) << a;
    // A name as long as a folder entry may be still leaves room for the random part.
    const std::string long_name = "/f/" + std::string(255, 'n');
    file_random_temporary_name(a, sizeof a, long_name.c_str());
    // The generated entry must still fit in 255 characters, so the target's name is shortened to
    // leave room for the random part.
    EXPECT_LE(fs::path(a).filename().string().size(), 255u) << a;
    EXPECT_EQ(fs::path(a).parent_path(), "/f");
}
