// Whole-file reads and writes for tests and their fixtures.
#pragma once

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace testfiles {

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The whole records of a file another thread or process may be writing (a
// log, a trace): its bytes up to and including the last newline. A last
// line without one is still being written and waits for the next read.
inline std::string ReadWholeRecords(const std::string& path)
{
    std::string bytes = ReadFile(path);
    bytes.resize(bytes.rfind('\n') + 1);  // npos + 1 is 0: no whole line yet
    return bytes;
}

// Writes the bytes, replacing what the file held.
inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

inline void WriteFile(const std::string& path, const std::vector<unsigned char>& bytes)
{
    WriteFile(path, std::string(bytes.begin(), bytes.end()));
}

}  // namespace testfiles
