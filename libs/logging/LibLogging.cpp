// LibLogging: the process-wide logger registry and the Logger itself.
//
// Locking: the registry mutex guards the registry (lookup, creation,
// Destroy); each logger's recursive mutex guards its file, counters, rotation
// and opening (Write -> Rotate/OpenFile nest, hence recursive).
//
// Destroyed loggers are never freed: a thread that fetched the pointer before
// Destroy may still call Write on it. They are parked in a list that lives
// until the process ends, closed and with index -1, and drop every line.
//
// This file depends on the C++ library and platform/ only: it is compiled into
// filigree as well.
#include "libs/logging/LibLogging.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/FileIo.h"
#include "platform/Process.h"
#include "platform/DebugChannel.h"

unsigned int Logger::openMaxLines = 10000;

namespace {

std::time_t (*g_clock)() = nullptr;

std::time_t Now()
{
    return g_clock ? g_clock() : std::time(nullptr);
}

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to)
{
    if (from.empty())
        return text;
    std::string::size_type pos = 0;
    while ((pos = text.find(from, pos)) != std::string::npos) {
        text.replace(pos, from.size(), to);
        pos += to.size();
    }
    return text;
}

struct LoggerRegistry {
    std::recursive_mutex mutex;
    std::vector<Logger*> slots;
    std::vector<Logger*> detached;  // destroyed loggers, kept alive
    int defaultIndex = -1;
};

// Created on first use and never destroyed, so that a log call during static
// destruction still finds it.
LoggerRegistry& GetLoggerRegistry()
{
    static LoggerRegistry* registry = new LoggerRegistry;
    return *registry;
}

// Makes sure the registry exists before main(), as the original start-up did.
const bool g_registryReady = (GetLoggerRegistry(), true);

// The default logger once it exists, so that getHandle() needs no lock on the
// usual path. Set and cleared only under the registry mutex (by getHandle's
// slow path and by Destroy), so it always names the logger in the default
// slot or nothing.
std::atomic<Logger*> g_defaultLogger{nullptr};

} // namespace

bool SplitLogName(const std::string& name, std::string& base, std::string& extension)
{
    // Only the last path component is searched, so that a dot in a folder
    // name never becomes the extension.
    std::string::size_type slash = name.rfind('/');
    std::string::size_type start = slash == std::string::npos ? 0 : slash + 1;
    std::string leaf = name.substr(start);

    std::string::size_type pos = leaf.rfind(".log");
    if (pos == std::string::npos)
        pos = leaf.rfind(".txt");
    if (pos == std::string::npos) {
        std::string::size_type dot = leaf.rfind('.');
        if (dot != std::string::npos && leaf.size() - dot <= 5)
            pos = dot;
    }
    if (pos == std::string::npos) {
        base = name;
        extension.clear();
        return false;
    }
    base = name.substr(0, start + pos);
    extension = "log";
    return true;
}

std::string MakeBackupName(const std::string& name, std::time_t when)
{
    std::string base, extension;
    SplitLogName(name, base, extension);
    struct tm utc;
    gmtime_r(&when, &utc);
    char stamp[64];
    std::strftime(stamp, sizeof stamp, "_%Y-%m-%d_%H-%M-%S", &utc);
    return base + stamp + "." + extension;
}

std::string MakeUniqueName(const std::string& name)
{
    if (!platform::PathExists(name))
        return name;
    std::string base, extension;
    SplitLogName(name, base, extension);
    for (unsigned long n = 0;; ++n) {
        std::string candidate = base + "_" + std::to_string(n) + "." + extension;
        if (!platform::PathExists(candidate))
            return candidate;
    }
}

void SetLogClock(std::time_t (*clock)())
{
    g_clock = clock;
}

Logger::Logger(int idx) : index(idx) {}

Logger::~Logger()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (file.is_open())
        file.close();
}

const char* Logger::TypeName(int type)
{
    switch (type) {
    case TypeError: return "ERROR";
    case TypeMessage: return "MESSAGE";
    case TypeDebug: return "DEBUG";
    case TypeInFunction: return "IN FUNCTION";
    case TypeOutFunction: return "OUT FUNCTION";
    case TypeStacktrace: return "STACKTRACE";
    case TypeWarning: return "WARNING";
    case TypePlain: return "";
    default: return "MESSAGE";
    }
}

Logger* Logger::getHandle()
{
    if (Logger* cached = g_defaultLogger.load(std::memory_order_acquire))
        return cached;
    LoggerRegistry& registry = GetLoggerRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    if (registry.defaultIndex < 0) {
        if (registry.slots.empty())
            registry.slots.push_back(nullptr);
        registry.defaultIndex = static_cast<int>(registry.slots.size());
        registry.slots.push_back(new Logger(registry.defaultIndex));
    }
    Logger* logger = getHandleAt(static_cast<unsigned>(registry.defaultIndex));
    g_defaultLogger.store(logger, std::memory_order_release);
    return logger;
}

Logger* Logger::getHandleAt(unsigned idx)
{
    LoggerRegistry& registry = GetLoggerRegistry();
    std::lock_guard<std::recursive_mutex> lock(registry.mutex);
    if (registry.slots.empty()) {
        if (idx != 0)
            return nullptr;
        registry.slots.push_back(new Logger(0));
        return registry.slots[0];
    }
    if (idx >= registry.slots.size())
        return nullptr;
    if (!registry.slots[idx])
        registry.slots[idx] = new Logger(static_cast<int>(idx));
    return registry.slots[idx];
}

void Logger::Open(const std::string& filePattern)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    level = 5;
    lineCount = 0;
    byteCount = 0;
    maxLines = openMaxLines;
    rotationNumber = 0;
    debugOutput = true;
    showThreadId = false;

    std::string name = ReplaceAll(filePattern, "#a", std::to_string(CurrentThreadId()));
    std::string base, extension;
    if (!SplitLogName(name, base, extension))
        name += ".log";
    fileName = name;
    OpenFile();
}

void Logger::OpenFile()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (file.is_open())
        file.close();
    if (fileName.empty())
        return;

    std::string base, extension;
    SplitLogName(fileName, base, extension);

    // Keep the previous run's file under a time-stamped name. The file is
    // truncated below anyway, so moving it gives the same names and contents.
    if (platform::PathExists(fileName))
        platform::MoveFile(fileName, MakeUniqueName(MakeBackupName(fileName, Now())));

    // Files rotated during an earlier run get time-stamped names too.
    for (unsigned long n = 0;; ++n) {
        std::string rotated = base + "_" + std::to_string(n) + "." + extension;
        if (!platform::PathExists(rotated))
            break;
        if (!platform::MoveFile(rotated, MakeBackupName(rotated, Now())))
            break;
    }

    if (!platform::CreatePrivateFile(fileName))
        return;
    file.open(fileName, std::ios::out | std::ios::trunc);
}

void Logger::Rotate()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::string base, extension;
    SplitLogName(fileName, base, extension);
    std::string rotated = base + "_" + std::to_string(rotationNumber) + "." + extension;
    ++rotationNumber;
    lineCount = 0;
    byteCount = 0;

    file.close();
    platform::MoveFile(fileName, rotated);
    if (!platform::CreatePrivateFile(fileName))
        return;
    file.open(fileName, std::ios::out | std::ios::trunc);
}

void Logger::Write(const std::string& context, const std::string& text, int type)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!enabled || !file.is_open())
        return;

    if ((lineRotation && lineCount >= maxLines) || (byteRotation && byteCount >= maxBytes)) {
        Rotate();
        if (!file.is_open())
            return;
    }

    std::string line;
    if (type == TypePlain) {
        line = ": " + text + "\n";
    } else {
        std::time_t now = std::time(nullptr);
        struct tm local;
        localtime_r(&now, &local);
        char stamp[32];
        std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
        char header[96];
        std::snprintf(header, sizeof header, "%s%13s", stamp, TypeName(type));
        line = header;
        if (showThreadId)
            line += " (" + std::to_string(CurrentThreadId()) + ")";
        if (context.size() >= 2)
            line += ": " + context;
        line += ": " + text + "\n";
    }

    if (debugOutput)
        platform::DebugChannelWrite(line);

    file << line;
    file.flush();

    if (lineRotation)
        ++lineCount;
    if (byteRotation)
        byteCount += static_cast<unsigned int>(line.size());
}

void Logger::Error(const std::string& text)
{
    if (Writes(TypeError))
        Write("", text, TypeError);
}

void Logger::Message(const std::string& text)
{
    if (Writes(TypeMessage))
        Write("", text, TypeMessage);
}

void Logger::Debug(const std::string& text)
{
    if (Writes(TypeDebug))
        Write("", text, TypeDebug);
}

void Logger::Destroy()
{
    LoggerRegistry& registry = GetLoggerRegistry();
    std::lock_guard<std::recursive_mutex> registryLock(registry.mutex);
    if (index <= 0 || static_cast<size_t>(index) >= registry.slots.size() ||
        registry.slots[static_cast<size_t>(index)] != this)
        return;

    // One unit under the logger's mutex, so that the closing line is the
    // file's last.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    Debug("Destroy()");
    Write("", "close LibLogging", TypeDebug);
    if (file.is_open())
        file.close();
    registry.slots[static_cast<size_t>(index)] = nullptr;
    if (g_defaultLogger.load(std::memory_order_relaxed) == this)
        g_defaultLogger.store(nullptr, std::memory_order_release);
    index = -1;
    enabled = false;
    registry.detached.push_back(this);
}

bool Logger::IsOpen() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return file.is_open();
}

bool Logger::Writes(int type) const
{
    if (!enabled)
        return false;
    switch (type) {
    case TypeError:
        return level > 0;
    case TypeMessage:
        return level >= 3;
    case TypeDebug:
        return level >= 4;
    default:
        return true;
    }
}

void LogMessageInt(const std::string& name, int value)
{
    Logger* logger = Logger::getHandle();
    if (logger->Writes(Logger::TypeMessage))
        logger->Message(name + " " + std::to_string(value));
}

void LogErrorText(const std::string& name, const std::string& text)
{
    Logger* logger = Logger::getHandle();
    if (logger->Writes(Logger::TypeError))
        logger->Error(name + " " + text);
}

void LogMessageText(const std::string& name, const std::string& text)
{
    Logger* logger = Logger::getHandle();
    if (logger->Writes(Logger::TypeMessage))
        logger->Message(name + " " + text);
}

namespace {

// The most of a text a debug line holds: an answer of tens of MB written
// whole would cost the request more than its signing, at every request.
constexpr size_t MOST_DEBUG_TEXT = 64 * 1024;

// The text framed by its kind, cut after MOST_DEBUG_TEXT bytes with a note
// of its whole length.
std::string FramedText(const std::string& name, const char* kind, const std::string& text)
{
    const size_t shown = text.size() < MOST_DEBUG_TEXT ? text.size() : MOST_DEBUG_TEXT;
    std::string line;
    line.reserve(name.size() + shown + 96);
    line.append(name).append("\n---BEGIN ").append(kind).append("---\n").append(text, 0, shown);
    if (shown < text.size())
        line.append("\n[the first ")
            .append(std::to_string(shown))
            .append(" of ")
            .append(std::to_string(text.size()))
            .append(" bytes]");
    line.append("\n---END ").append(kind).append("---");
    return line;
}

}  // namespace

void LogDebugXml(const std::string& name, const std::string& xml)
{
    Logger* logger = Logger::getHandle();
    if (logger->Writes(Logger::TypeDebug))
        logger->Debug(FramedText(name, "XML", xml));
}

void LogDebugText(const std::string& name, const std::string& text)
{
    Logger* logger = Logger::getHandle();
    if (logger->Writes(Logger::TypeDebug))
        logger->Debug(FramedText(name, "TXT", text));
}

void LogDebugBinary(const std::string& name, const unsigned char* data, size_t length)
{
    Logger* logger = Logger::getHandle();
    if (!logger->Writes(Logger::TypeDebug))
        return;
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    size_t count = data ? (length < 256 ? length : 256) : 0;
    hex.reserve(count * 3);
    for (size_t i = 0; i < count; ++i) {
        hex += digits[data[i] >> 4];
        hex += digits[data[i] & 0x0F];
        hex += ' ';
    }
    logger->Debug(name + "\n---BEGIN BINARY---\n" + hex + "\n---END BINARY---");
}

void LogDebugBool(const std::string& name, bool value)
{
    Logger* logger = Logger::getHandle();
    if (logger->Writes(Logger::TypeDebug))
        logger->Debug(name + (value ? " true" : " false"));
}
