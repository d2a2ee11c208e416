// Shared pieces of the access-control tests: a private environment for the
// program, the default log written to a file the tests read, and a command
// that records how the access decision called it.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "libs/logging/LibLogging.h"
#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "tests/support/PrivateEnvironment.h"
#include "tests/support/TestFiles.h"

namespace access_test {

inline std::string ReadWhole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void WriteWhole(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The default logger, writing every level into one file of the private
// folder; Since() gives what was written after the last Mark().
class TestLog {
public:
    TestLog()
    {
        Logger* log = Logger::getHandle();
        if (!log->IsOpen()) {
            path = testsupport::MakeFolder("logs") + "/access.log";
            log->Open(path);
            log->enabled = true;
            log->debugOutput = false;
            log->lineRotation = false;
            log->level = 5;
        }
        path = log->fileName;
        Mark();
    }
    // Other threads log while the test reads: whole lines only.
    void Mark() { mark = testfiles::ReadWholeRecords(path).size(); }
    std::string Since() const
    {
        const std::string all = testfiles::ReadWholeRecords(path);
        return mark <= all.size() ? all.substr(mark) : all;
    }
    // The message texts of the lines since the mark, in order.
    std::vector<std::string> Messages() const
    {
        std::vector<std::string> lines;
        std::istringstream in(Since());
        std::string line;
        while (std::getline(in, line)) {
            // "date time" then the level name, ": " and the text.
            const size_t at = line.size() > 19 ? line.find(": ", 19) : std::string::npos;
            lines.push_back(at == std::string::npos ? line : line.substr(at + 2));
        }
        return lines;
    }

private:
    std::string path;
    size_t mark = 0;
};

// Records which of Confirm and NotifyDenied the decision called, and with
// which interaction; Confirm answers with `confirmAnswer`.
class RecordingCommand : public RecordCommand {
public:
    bool Work() override { return true; }
    bool Confirm(int interaction) override
    {
        calls.push_back("Confirm:" + std::to_string(interaction));
        return confirmAnswer;
    }
    int NotifyDenied(int interaction) override
    {
        calls.push_back("NotifyDenied:" + std::to_string(interaction));
        return 0;
    }
    std::vector<std::string> calls;
    bool confirmAnswer = true;
};

}  // namespace access_test
