#include <gtest/gtest.h>

#include "libs/common/Version.h"

namespace {

struct VersionCase {
    const char* a;
    const char* b;
    int expected;
};

TEST(CompareVersion, ComparesTheFirstFourPartsAsNumbers)
{
    const VersionCase cases[] = {
        {"1.2.5.4", "1.2.5.4", 0},
        {"1.2.10", "1.2.9", 1},          // numbers, not text
        {"1.2", "1.2.0.1", -1},          // missing parts count 0
        {"2.0.0.0.9", "2", 0},           // a fifth part is ignored
        {"1..2", "1.0.2", 0},            // an empty part counts 0
        {"1.2.5.3", "1.2.5.4", -1},
        {"10.0", "9.99.99.99", 1},
        {"1.2rc3.1", "1.2.1", 0},        // a part is its leading number
        {"beta.1", "0.1", 0},            // no leading digits: 0
        {"", "0.0.0.0", 0},
        {"3.0.0.1", "3.0.0.0.7", 1},
        {"99999999999999999999.1", "1.1", 1},  // huge parts do not wrap around
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(CompareVersion(c.a, c.b), c.expected);
        EXPECT_EQ(CompareVersion(c.b, c.a), -c.expected);
    }
}

}  // namespace
