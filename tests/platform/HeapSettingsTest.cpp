#include "platform/HeapSettings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

struct TunablesCase {
    const char* given;
    std::optional<std::string> wanted;
};

// Huge pages are added to what the user set, never over the user's own
// choice about them.
TEST(HeapSettings, HugePagesJoinTheGivenTunables)
{
    const TunablesCase cases[] = {
        {nullptr, "glibc.malloc.hugetlb=1"},
        {"", "glibc.malloc.hugetlb=1"},
        {"glibc.malloc.check=3", "glibc.malloc.check=3:glibc.malloc.hugetlb=1"},
        {"glibc.malloc.hugetlb=0", std::nullopt},
        {"glibc.malloc.check=3:glibc.malloc.hugetlb=2", std::nullopt},
        {"glibc.malloc.hugetlb", std::nullopt},
        // Only the whole name counts.
        {"glibc.malloc.hugetlbx=1", "glibc.malloc.hugetlbx=1:glibc.malloc.hugetlb=1"},
        {"x.glibc.malloc.hugetlb=0", "x.glibc.malloc.hugetlb=0:glibc.malloc.hugetlb=1"},
    };
    for (const TunablesCase& c : cases)
        EXPECT_EQ(platform::TunablesWithHugePages(c.given), c.wanted) << (c.given ? c.given : "(none)");
}

}  // namespace
