/*
 * Exercises the logging library through its one process-wide default logger. Each fixture case
 * gets a fresh folder and a fixed clock, so time stamps and backup names are predictable. The case
 * then opens the logger there, writes through the logger's methods or the free convenience
 * writers, and reads the files back to check file names, line layout, level filtering, rotation
 * and the renaming of earlier files. All cases share the same handle, so TearDown disables it and
 * restores the real clock before the next case runs. The destroy cases end the default logger,
 * after which getHandle hands out a fresh, unopened one, and the first-call race runs in a child
 * process of its own.
 */
#include "libs/logging/LibLogging.h"
#include "tests/support/Deadline.h"
#include "tests/support/PrivateEnvironment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Runs during static initialization, so the registration is in place before gtest starts any case.
const auto* const privateEnvironment =
    testsupport::RegisterPrivateEnvironment("tessera-test", {.machineData = "etc/xdg"});

// Binary mode returns the bytes exactly as the logger wrote them. A missing file and an empty file
// both come back as an empty string, so a check against "" cannot tell them apart.
std::string ReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// getline strips each newline. A missing file gives an empty vector.
std::vector<std::string> Lines(const std::string& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void WriteFile(const std::string& path, const std::string& content)
{
    // The temporary stream truncates the file and is closed at the end of the statement, so the
    // content is on disk before the logger opens the folder.
    std::ofstream(path, std::ios::binary) << content;
}

// SetUp installs this through SetLogClock, so every time stamp and backup name in a fixture case
// comes from this one value.
std::time_t FixedClock()
{
    return 1704164645;  // 2024-01-02 03:04:05 UTC
}

// Opens the default logger the way the program's start-up does, with the
// system log mirror off so that tests do not flood it.
Logger* OpenDefault(const std::string& path, int level = 4)
{
    Logger* log = Logger::getHandle();
    log->Open(path);
    // These assignments come after Open because Open resets the level to 5 and turns debugOutput
    // back on, as OpenResetsTheRunState checks.
    log->enabled = true;
    log->level = level;
    log->debugOutput = false;
    return log;
}

class LoggingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder is named after the running case, so cases never see each other's files;
        // ConcurrentWritersLoseNoLineAcrossRotations relies on this when it reads every file in
        // the folder.
        dir = testsupport::MakeFolder(::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The clock must be in place before any Open, because Open stamps the names of the files
        // it moves aside.
        SetLogClock(&FixedClock);
    }
    void TearDown() override
    {
        // The handle outlives the case, so it is disabled here to keep later cases from writing
        // into this case's folder, and the real clock is put back.
        Logger::getHandle()->enabled = false;
        SetLogClock(nullptr);
    }
    std::string dir;
};

} // namespace

TEST(LogNames, SplitFindsTheExtensionInTheFileNameOnly)
{
    // Whenever an extension is found, the reported extension is "log" whatever the file had, and
    // the base stops at the first dot of the file name: a.log.old gives /x/a. A dot that appears
    // only in a folder name, or a suffix as long as tar5678, counts as no extension and leaves the
    // base as the whole path.
    struct Case { const char* name; bool found; const char* base; };
    const Case cases[] = {
        {"/x/app.log", true, "/x/app"},
        {"/x/trace.txt", true, "/x/trace"},
        {"/x/trace", false, "/x/trace"},
        {"/x/a.log.old", true, "/x/a"},
        {"/x/data.json", true, "/x/data"},
        {"/x/archive.tar5678", false, "/x/archive.tar5678"},
        {"/x/my.dir/trace", false, "/x/my.dir/trace"},
        {"/x/a.logs/trace", false, "/x/a.logs/trace"},
        {"/x/a.b/tr", false, "/x/a.b/tr"},
    };
    for (const Case& c : cases) {
        std::string base, ext;
        EXPECT_EQ(SplitLogName(c.name, base, ext), c.found) << c.name;
        EXPECT_EQ(base, c.base) << c.name;
        EXPECT_EQ(ext, c.found ? "log" : "") << c.name;
    }
}

// The backup name is base, underscore, the UTC stamp of the given time, then ".log" even for a
// .txt file. An already numbered name such as app_3 keeps its number in front of the stamp.
TEST(LogNames, BackupNameIsUtcStampWithForcedLogExtension)
{
    EXPECT_EQ(MakeBackupName("/x/app.log", FixedClock()), "/x/app_2024-01-02_03-04-05.log");
    EXPECT_EQ(MakeBackupName("/x/trace.txt", FixedClock()), "/x/trace_2024-01-02_03-04-05.log");
    EXPECT_EQ(MakeBackupName("/x/app_3.log", FixedClock()), "/x/app_3_2024-01-02_03-04-05.log");
}

TEST(LogTypes, NamesOfAllTypes)
{
    const char* expected[] = {"ERROR", "MESSAGE", "DEBUG", "IN FUNCTION", "OUT FUNCTION",
                              "STACKTRACE", "WARNING", ""};
    // Types 0 to 7 each have a name, and type 7 has an empty one, which is why plain lines carry
    // no type. Any number outside that range falls back to "MESSAGE", as the two checks below
    // show.
    for (int t = 0; t < 8; ++t)
        EXPECT_STREQ(Logger::TypeName(t), expected[t]) << t;
    EXPECT_STREQ(Logger::TypeName(8), "MESSAGE");
    EXPECT_STREQ(Logger::TypeName(-1), "MESSAGE");
}

TEST_F(LoggingTest, OpenNamesTheFile)
{
    // The kernel thread id is what the logger puts in place of each "#a" in a file pattern. A
    // pattern without an extension gains ".log" after the substitution, and ".txt" is kept as
    // given.
    const std::string tid = std::to_string(::syscall(SYS_gettid));
    struct Case { std::string pattern; std::string file; };
    const Case cases[] = {
        {dir + "/trace", dir + "/trace.log"},
        {dir + "/trace.txt", dir + "/trace.txt"},
        {dir + "/t#a_x#a.log", dir + "/t" + tid + "_x" + tid + ".log"},
        {dir + "/t#a", dir + "/t" + tid + ".log"},
    };
    for (const Case& c : cases) {
        Logger* log = OpenDefault(c.pattern);
        EXPECT_EQ(log->fileName, c.file);
        EXPECT_TRUE(log->IsOpen()) << c.file;
        EXPECT_TRUE(fs::exists(c.file)) << c.file;
    }
}

TEST_F(LoggingTest, OpenResetsTheRunState)
{
    Logger* log = Logger::getHandle();
    // Every counter and flag is dirtied before Open to prove that Open resets them: level to 5,
    // maxLines to 10000, debugOutput on and showThreadId off.
    log->lineCount = 7;
    log->byteCount = 9;
    log->rotationNumber = 3;
    log->maxLines = 5;
    log->showThreadId = true;
    log->debugOutput = false;
    log->Open(dir + "/app.log");
    EXPECT_EQ(log->level, 5);
    EXPECT_EQ(log->lineCount, 0u);
    EXPECT_EQ(log->byteCount, 0u);
    EXPECT_EQ(log->rotationNumber, 0);
    EXPECT_EQ(log->maxLines, 10000u);
    EXPECT_TRUE(log->debugOutput);
    EXPECT_FALSE(log->showThreadId);
}

TEST_F(LoggingTest, OpenKeepsEarlierFilesUnderStampedNames)
{
    // Open moves app.log aside under the fixed stamp. Because that name is taken, it lands at
    // app<stamp>_0.log instead. The rotated app_0 and app_1 get the stamp after their number, and
    // app_1's target is overwritten. The renaming stops at the first missing number, so app_3,
    // which follows a gap at 2, stays where it is.
    const std::string stamp = "_2024-01-02_03-04-05";
    WriteFile(dir + "/app.log", "previous run\n");
    WriteFile(dir + "/app" + stamp + ".log", "taken\n");
    WriteFile(dir + "/app_0.log", "rotated zero\n");
    WriteFile(dir + "/app_1.log", "rotated one\n");
    WriteFile(dir + "/app_1" + stamp + ".log", "overwritten\n");
    WriteFile(dir + "/app_3.log", "after a gap: stays\n");

    OpenDefault(dir + "/app.log");

    EXPECT_EQ(ReadAll(dir + "/app.log"), "");
    EXPECT_EQ(ReadAll(dir + "/app" + stamp + ".log"), "taken\n");
    EXPECT_EQ(ReadAll(dir + "/app" + stamp + "_0.log"), "previous run\n");
    EXPECT_EQ(ReadAll(dir + "/app_0" + stamp + ".log"), "rotated zero\n");
    EXPECT_EQ(ReadAll(dir + "/app_1" + stamp + ".log"), "rotated one\n");
    EXPECT_FALSE(fs::exists(dir + "/app_0.log"));
    EXPECT_FALSE(fs::exists(dir + "/app_1.log"));
    EXPECT_EQ(ReadAll(dir + "/app_3.log"), "after a gap: stays\n");
}

TEST_F(LoggingTest, LogFileIsPrivate)
{
    Logger* log = OpenDefault(dir + "/app.log");
    // Something is written first so the file surely exists. The mask 0777 drops the file-type bits
    // from st_mode before the comparison.
    log->Error("x");
    struct stat st;
    ASSERT_EQ(::stat((dir + "/app.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(LoggingTest, UnopenableFileLeavesTheLoggerClosedAndSilent)
{
    // Open does not create the missing folder. Every later write, both through the handle and
    // through the convenience writers, is dropped without creating anything.
    Logger* log = OpenDefault(dir + "/missing-folder/app.log");
    EXPECT_FALSE(log->IsOpen());
    log->Error("dropped");
    LogDebugText("dropped", "too");
    EXPECT_FALSE(fs::exists(dir + "/missing-folder"));
}

TEST_F(LoggingTest, LineFormat)
{
    // Level 5 is used so that the IN FUNCTION line is written as well.
    Logger* log = OpenDefault(dir + "/app.log", 5);
    const std::string tid = std::to_string(::syscall(SYS_gettid));
    log->showThreadId = true;
    log->Write("Ctx", "with context", Logger::TypeWarning);
    log->Write("C", "one-character context", Logger::TypeInFunction);
    log->Write("", "plain", Logger::TypePlain);
    log->showThreadId = false;
    log->Message("no thread");
    log->Write("", "unknown", 42);

    // The regex matches any digits, so the check is about the layout of the stamp and not its
    // value. Type names are right-aligned to 13 characters, for example 6 spaces plus WARNING. The
    // thread id follows in parentheses when showThreadId is set. A one-character context is left
    // out entirely. A plain line has no stamp and no name, just ": ". The unknown type 42 prints
    // as MESSAGE.
    const std::string ts = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})";
    const std::vector<std::string> patterns = {
        ts + "      WARNING \\(" + tid + "\\): Ctx: with context",
        ts + "  IN FUNCTION \\(" + tid + "\\): one-character context",
        ": plain",
        ts + "      MESSAGE: no thread",
        ts + "      MESSAGE: unknown",
    };
    auto lines = Lines(dir + "/app.log");
    ASSERT_EQ(lines.size(), patterns.size());
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i]))) << lines[i];
}

TEST_F(LoggingTest, LevelsDecideWhatIsWritten)
{
    // Level 0 writes nothing, level 1 adds errors, level 3 adds messages, and level 4 adds debug
    // lines; the convenience writers obey the same thresholds.
    struct Case { int level; bool error, message, debug; };
    const Case cases[] = {
        {0, false, false, false},
        {1, true, false, false},
        {3, true, true, false},
        {4, true, true, true},
    };
    for (const Case& c : cases) {
        // Each level writes to its own file, so the outcomes of different levels cannot mix.
        const std::string path = dir + "/level" + std::to_string(c.level) + ".log";
        Logger* log = OpenDefault(path, c.level);
        log->Error("e");
        log->Message("m");
        log->Debug("d");
        // The convenience writers follow the same levels.
        LogErrorText("ce", "x");
        LogMessageText("cm", "x");
        LogMessageInt("ci", 1);
        LogDebugBool("cd", true);
        LogDebugText("ct", "x");
        const std::string text = ReadAll(path);
        EXPECT_EQ(text.find("ERROR: e") != std::string::npos, c.error) << c.level;
        EXPECT_EQ(text.find("MESSAGE: m") != std::string::npos, c.message) << c.level;
        EXPECT_EQ(text.find("DEBUG: d") != std::string::npos, c.debug) << c.level;
        EXPECT_EQ(text.find("ERROR: ce x") != std::string::npos, c.error) << c.level;
        EXPECT_EQ(text.find("MESSAGE: cm x") != std::string::npos, c.message) << c.level;
        EXPECT_EQ(text.find("MESSAGE: ci 1") != std::string::npos, c.message) << c.level;
        EXPECT_EQ(text.find("DEBUG: cd true") != std::string::npos, c.debug) << c.level;
        EXPECT_EQ(text.find("DEBUG: ct") != std::string::npos, c.debug) << c.level;
    }
}

TEST_F(LoggingTest, NothingIsWrittenUntilEnabled)
{
    // Open alone does not enable the logger. With enabled false, nothing reaches the file even
    // though the file is open.
    Logger* log = Logger::getHandle();
    log->Open(dir + "/app.log");
    log->enabled = false;
    log->Error("hidden");
    EXPECT_EQ(ReadAll(dir + "/app.log"), "");
}

TEST_F(LoggingTest, LineRotationKeepsBlocksInOrder)
{
    Logger* log = OpenDefault(dir + "/app.txt");
    log->maxLines = 3;
    for (int i = 1; i <= 7; ++i)
        log->Write("", "line " + std::to_string(i), Logger::TypePlain);
    EXPECT_EQ(ReadAll(dir + "/app_0.log"), ": line 1\n: line 2\n: line 3\n");
    EXPECT_EQ(ReadAll(dir + "/app_1.log"), ": line 4\n: line 5\n: line 6\n");
    EXPECT_EQ(ReadAll(dir + "/app.txt"), ": line 7\n");
    EXPECT_EQ(log->rotationNumber, 2);
}

TEST_F(LoggingTest, ByteRotation)
{
    Logger* log = OpenDefault(dir + "/app.log");
    log->lineRotation = false;
    log->byteRotation = true;
    // A plain line costs ": " plus the text plus the newline, so "12345" is 8 bytes and "abc" is
    // 6, for 14 in total. The limit is checked before a write: "abc" still lands in the file even
    // though it passes 10, and only the next write rotates and starts a new count of 4 for ":
    // z\n".
    log->maxBytes = 10;
    log->Write("", "12345", Logger::TypePlain);  // 8 bytes
    log->Write("", "abc", Logger::TypePlain);    // 6 bytes, now 14
    log->Write("", "z", Logger::TypePlain);      // rotates first
    EXPECT_EQ(ReadAll(dir + "/app_0.log"), ": 12345\n: abc\n");
    EXPECT_EQ(ReadAll(dir + "/app.log"), ": z\n");
    EXPECT_EQ(log->byteCount, 4u);
    // Put back to rotation by lines, so later cases on the shared handle rotate the way they
    // expect.
    log->lineRotation = true;
    log->byteRotation = false;
}

TEST_F(LoggingTest, ConvenienceWritersFrameTheirText)
{
    OpenDefault(dir + "/app.log");
    Logger::getHandle()->showThreadId = false;
    // 300 bytes are passed but only the first 256 are expected in the output. If bytes 256 to 259
    // had been written, they would read 00 01 02 03 after FF, and the check at the end of this
    // case looks for exactly that.
    std::vector<unsigned char> bytes(300);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(i);
    LogMessageInt("count", -12);
    LogErrorText("failed", "badly");
    LogMessageText("name", "value");
    LogDebugXml("req", "<a/>");
    LogDebugText("txt", "t");
    LogDebugBool("flag", true);
    LogDebugBool("flag", false);
    LogDebugBinary("bin", bytes.data(), bytes.size());

    const std::string text = ReadAll(dir + "/app.log");
    std::string hex;
    char buf[4];
    for (int i = 0; i < 256; ++i) {
        // "%02X " needs 3 characters plus the terminating NUL, which is why buf holds 4.
        std::snprintf(buf, sizeof buf, "%02X ", i);
        hex += buf;
    }
    for (const std::string& expected : {
             // Int, text and bool values share one line with their label, separated by a space.
             // XML, text and binary bodies go between BEGIN and END marker lines. Binary is
             // written as uppercase hex, each byte followed by a space.
             std::string("      MESSAGE: count -12\n"),
             std::string("        ERROR: failed badly\n"),
             std::string("      MESSAGE: name value\n"),
             std::string("        DEBUG: req\n---BEGIN XML---\n<a/>\n---END XML---\n"),
             std::string("        DEBUG: txt\n---BEGIN TXT---\nt\n---END TXT---\n"),
             std::string("        DEBUG: flag true\n"),
             std::string("        DEBUG: flag false\n"),
             "        DEBUG: bin\n---BEGIN BINARY---\n" + hex + "\n---END BINARY---\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected;
    EXPECT_EQ(text.find("00 01 02 03", text.find("FF ")), std::string::npos);
}

TEST_F(LoggingTest, LongTextsAreCutWithTheirLength)
{
    OpenDefault(dir + "/app.log");
    Logger::getHandle()->showThreadId = false;
    // The limit is 65536 bytes. The exact string has that length and must appear whole. The longer
    // one is 3 + 196608 + 4 = 196615 bytes, so the expected note reads "the first 65536 of 196615
    // bytes".
    const size_t most = 64 * 1024;
    const std::string exact(most, 'e');
    std::string longer = "<a>" + std::string(3 * most, 'x') + "</a>";
    // 'L' is the last byte kept and 'M' the first byte dropped. "LM" can only appear if the cut is
    // one byte too long, and a cut one byte too short would break the substring comparison below.
    longer[most - 1] = 'L';
    longer[most] = 'M';
    LogDebugXml("exact", exact);
    LogDebugXml("long", longer);
    LogDebugText("long text", longer);

    const std::string text = ReadAll(dir + "/app.log");
    EXPECT_NE(text.find("DEBUG: exact\n---BEGIN XML---\n" + exact + "\n---END XML---\n"), std::string::npos);
    const std::string cut = longer.substr(0, most) + "\n[the first 65536 of " + std::to_string(longer.size()) +
                            " bytes]\n---END ";
    EXPECT_NE(text.find("DEBUG: long\n---BEGIN XML---\n" + cut + "XML---\n"), std::string::npos);
    EXPECT_NE(text.find("DEBUG: long text\n---BEGIN TXT---\n" + cut + "TXT---\n"), std::string::npos);
    EXPECT_EQ(text.find("LM"), std::string::npos);
    EXPECT_EQ(text.find("</a>"), std::string::npos);
}

TEST(LoggerRegistry, HandlesBySlot)
{
    // The default handle lives in slot 1. Slot 0 exists, stays closed and survives Destroy. A slot
    // number far past the end returns null.
    Logger* def = Logger::getHandle();
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(def->index, 1);
    EXPECT_EQ(Logger::getHandleAt(1), def);
    EXPECT_EQ(Logger::getHandleAt(1000), nullptr);
    Logger* zero = Logger::getHandleAt(0);
    ASSERT_NE(zero, nullptr);
    EXPECT_EQ(zero->index, 0);
    EXPECT_FALSE(zero->IsOpen());
    zero->Destroy();  // slot 0 is never destroyed
    EXPECT_EQ(Logger::getHandleAt(0), zero);
    EXPECT_EQ(zero->index, 0);
}

// The first calls of a process race to create the default logger. Earlier
// cases of this binary made it already, so the race runs in a process of its
// own: the death test re-executes the binary for this case alone.
TEST(LoggerRegistryDeathTest, ConcurrentFirstCallsShareOneLogger)
{
    // The threadsafe style re-executes the binary for this case alone, so the child starts with no
    // default logger at all. std::_Exit skips static destructors, so only the exit code carries
    // the verdict, and the empty pattern accepts any stderr text.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            constexpr int kThreads = 8;
            std::atomic<int> waiting{kThreads};
            std::vector<Logger*> seen(kThreads);
            std::vector<std::thread> threads;
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&seen, &waiting, i] {
                    // All threads ask at once.
                    --waiting;
                    // Each thread spins until all eight have arrived, so their getHandle calls
                    // overlap as closely as the scheduler allows.
                    while (waiting.load() > 0) {
                    }
                    seen[i] = Logger::getHandle();
                });
            for (auto& t : threads)
                t.join();
            bool shared = seen[0] != nullptr && seen[0]->index == 1;
            for (Logger* l : seen)
                shared = shared && l == seen[0];
            if (!shared)
                std::fprintf(stderr, "first calls made more than one default logger\n");
            std::_Exit(shared ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(LoggingTest, ConcurrentWritersLoseNoLineAcrossRotations)
{
    Logger* log = OpenDefault(dir + "/app.log");
    log->showThreadId = true;
    // 8 threads times 250 lines makes 2000 lines. With 97 lines per file, that is 20 full rotated
    // files holding 1940 lines plus 60 in the live file, which matches (2000 - 1) / 97 = 20
    // rotations.
    log->maxLines = 97;
    const int threads = 8, perThread = 250;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < perThread; ++i)
                Logger::getHandle()->Message("worker " + std::to_string(t) + " line " + std::to_string(i) + " end");
        });
    for (auto& w : workers)
        w.join();

    // The 19 characters are the time stamp. Every line of every file must match this regex, so a
    // torn or interleaved line fails the case instead of just being miscounted.
    const std::regex line(R"(.{19}      MESSAGE \(\d+\): worker (\d+) line (\d+) end)");
    std::vector<std::vector<int>> seen(threads, std::vector<int>(perThread, 0));
    int total = 0;
    for (const auto& entry : fs::directory_iterator(dir)) {
        for (const std::string& l : Lines(entry.path())) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(l, m, line)) << l;
            // Each thread and line pair must be seen exactly once, which rules out both lost and
            // duplicated lines across rotations.
            ++seen[std::stoi(m[1])][std::stoi(m[2])];
            ++total;
        }
    }
    EXPECT_EQ(total, threads * perThread);
    for (int t = 0; t < threads; ++t)
        for (int i = 0; i < perThread; ++i)
            EXPECT_EQ(seen[t][i], 1) << t << " " << i;
    EXPECT_EQ(log->rotationNumber, (threads * perThread - 1) / 97);
}

// Runs last in this file: it destroys the default logger.
TEST_F(LoggingTest, DestroyWritesTheClosingLineEvenAtLevelZeroThenDropsLines)
{
    // Destroy writes its closing DEBUG line even at level 0, then closes the file and sets index
    // to -1.
    Logger* log = OpenDefault(dir + "/app.log", 0);
    log->Destroy();
    EXPECT_EQ(log->index, -1);
    EXPECT_FALSE(log->IsOpen());
    auto lines = Lines(dir + "/app.log");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("        DEBUG: close LibLogging"), std::string::npos);

    // The old pointer stays usable and silent; the default handle is fresh and closed.
    log->enabled = true;
    log->Error("after destroy");
    Logger* fresh = Logger::getHandle();
    EXPECT_NE(fresh, log);
    EXPECT_FALSE(fresh->IsOpen());
    LogErrorText("after", "destroy");
    EXPECT_EQ(Lines(dir + "/app.log").size(), 1u);
    log->Destroy();  // a second Destroy does nothing
}

TEST_F(LoggingTest, DestroyWhileOtherThreadsWrite)
{
    Logger* log = OpenDefault(dir + "/race.log");
    std::atomic<bool> stop{false};
    std::atomic<long> writes{0};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([log, &stop, &writes] {
            while (!stop) {
                log->Error("still writing");
                ++writes;
            }
        });
    // The writers are at work before the logger goes, and go on after it.
    EXPECT_TRUE(testsupport::WaitUntil([&] { return writes >= 200; }, std::chrono::seconds(30)));
    log->Destroy();
    // The count at Destroy is taken so the second wait can show 200 more calls made against the
    // destroyed logger. The last line of the file must still be the closing line, so none of those
    // calls wrote anything after it.
    const long atDestroy = writes;
    EXPECT_TRUE(testsupport::WaitUntil([&] { return writes >= atDestroy + 200; }, std::chrono::seconds(30)));
    stop = true;
    for (auto& w : writers)
        w.join();
    auto lines = Lines(dir + "/race.log");
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("close LibLogging"), std::string::npos);
}
