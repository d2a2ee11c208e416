// LibLogging: a process-wide registry of loggers, each writing timestamped,
// levelled lines to one file with rotation by line count or size.
#pragma once

#include <cstddef>
#include <ctime>
#include <fstream>
#include <mutex>
#include <string>

class Logger {
public:
    // Line types for Write().
    enum Type { TypeError = 0, TypeMessage = 1, TypeDebug = 2, TypeInFunction = 3,
                TypeOutFunction = 4, TypeStacktrace = 5, TypeWarning = 6, TypePlain = 7 };

    // The default logger (registry slot 1), created on first use.
    static Logger* getHandle();
    // The logger in the given registry slot (see the registry rules in LibLogging.cpp).
    static Logger* getHandleAt(unsigned index);
    static const char* TypeName(int type);

    void Open(const std::string& filePattern);
    void Write(const std::string& context, const std::string& text, int type);
    void Error(const std::string& text);
    void Message(const std::string& text);
    void Debug(const std::string& text);
    // Closes the logger and removes it from the registry. The object is kept
    // alive (detached) so that a thread still holding the pointer never writes
    // through freed memory; later writes through it are dropped.
    void Destroy();

    bool IsOpen() const;
    // False when a line of this type would be dropped for the level or a
    // disabled logger, so that a caller can skip building it. A true answer
    // can still be dropped (no open file).
    bool Writes(int type) const;

    // maxLines that Open() sets: 10000 in tessera; filigree's copy of this
    // library sets 1000 before it opens its own logger.
    static unsigned int openMaxLines;

    // Set by the owning program directly after Open().
    bool enabled = false;
    bool lineRotation = true;
    bool byteRotation = false;
    bool debugOutput = false;  // every line also goes to the debugger channel (platform/DebugChannel.h)
    bool showThreadId = true;
    unsigned int maxLines = 10000;
    unsigned int lineCount = 0;
    unsigned int maxBytes = 10000;
    unsigned int byteCount = 0;
    std::string fileName;
    int rotationNumber = 0;
    int level = 4;
    int index;

    explicit Logger(int idx);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

private:
    void OpenFile();
    void Rotate();

    std::ofstream file;
    mutable std::recursive_mutex mutex;
};

// File naming of the log files (a name's extension is always "log").
// SplitLogName looks for the last ".log", else the last ".txt", else a last
// "." with at most 5 characters from it on, within the file name part only;
// returns false (base = name, extension empty) when there is none.
bool SplitLogName(const std::string& name, std::string& base, std::string& extension);
// base + "_" + UTC "%Y-%m-%d" + "_" + UTC "%H-%M-%S" + "." + extension.
std::string MakeBackupName(const std::string& name, std::time_t when);
// name itself when no such file exists, else base_0.ext, base_1.ext, ...
std::string MakeUniqueName(const std::string& name);
// The clock used for backup names; tests replace it, nullptr restores time().
void SetLogClock(std::time_t (*clock)());

// Convenience writers, all through the default logger.
void LogMessageInt(const std::string& name, int value);
void LogErrorText(const std::string& name, const std::string& text);
void LogMessageText(const std::string& name, const std::string& text);
void LogDebugXml(const std::string& name, const std::string& xml);
void LogDebugText(const std::string& name, const std::string& text);
void LogDebugBinary(const std::string& name, const unsigned char* data, size_t length);
void LogDebugBool(const std::string& name, bool value);
