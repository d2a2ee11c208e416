// The default logger written at every level into a file of a given folder,
// read back as {level, text} lines: what a test expects to find in the log
// the program writes.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "libs/logging/LibLogging.h"
#include "tests/support/TestFiles.h"

namespace testsupport {

class LogCapture {
public:
    struct Line {
        std::string level;  // "ERROR", "MESSAGE", "DEBUG", ...
        std::string text;
        bool operator==(const Line&) const = default;
    };

    // Opens the default logger into folder/name unless it is open already;
    // only a logger opened here is closed again by the destructor.
    LogCapture(const std::string& folder, const std::string& name = "capture.log")
    {
        Logger* log = Logger::getHandle();
        if (!log->IsOpen()) {
            log->Open(folder + "/" + name);
            log->enabled = true;
            log->debugOutput = false;
            log->lineRotation = false;
            log->level = 5;
            opened = true;
        }
        path = log->fileName;
        Mark();
    }
    ~LogCapture()
    {
        if (opened)
            Logger::getHandle()->Destroy();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines written before the mark are no longer reported.
    void Mark() { mark = Whole().size(); }

    // The lines written since the mark, in order. A line is the time stamp
    // (19 characters), the level right-aligned in 13, an optional thread id
    // in parentheses, ": " and the text.
    std::vector<Line> Lines() const
    {
        std::vector<Line> lines;
        const std::string all = Whole();
        std::istringstream in(mark <= all.size() ? all.substr(mark) : all);
        for (std::string line; std::getline(in, line);) {
            if (line.size() < 32)
                continue;
            std::string level = line.substr(19, 13);
            level.erase(0, level.find_first_not_of(' '));
            const size_t at = line.find(": ", 32);
            lines.push_back({level, at == std::string::npos ? std::string() : line.substr(at + 2)});
        }
        return lines;
    }

    // True when a line of this level has exactly this text.
    bool Has(const std::string& level, const std::string& text) const
    {
        for (const Line& l : Lines())
            if (l.level == level && l.text == text)
                return true;
        return false;
    }

    // The texts of the lines of one level.
    std::vector<std::string> Texts(const std::string& level) const
    {
        std::vector<std::string> texts;
        for (const Line& l : Lines())
            if (l.level == level)
                texts.push_back(l.text);
        return texts;
    }

private:
    // Other threads log while the test reads: whole lines only.
    std::string Whole() const { return testfiles::ReadWholeRecords(path); }

    std::string path;
    size_t mark = 0;
    bool opened = false;
};

}  // namespace testsupport
