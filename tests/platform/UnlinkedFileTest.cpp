// platform's nameless temporary files: nothing of them shows in their folder,
// the bytes appended come back whole, and a folder that cannot take a file
// gives none.
#include "platform/UnlinkedFile.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

TEST(UnlinkedFile, LeavesNoNameAndGivesItsBytesBack)
{
    char pattern[] = "/tmp/tessera-unlinked-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    {
        auto file = platform::UnlinkedFile::Create(folder);
        ASSERT_TRUE(file);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
        std::vector<unsigned char> bytes(200000);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<unsigned char>(i * 31 + i / 251);
        ASSERT_TRUE(file->Append(bytes.data(), 1));
        ASSERT_TRUE(file->Append(bytes.data() + 1, bytes.size() - 1));
        EXPECT_EQ(file->Size(), bytes.size());
        std::vector<unsigned char> back;
        ASSERT_TRUE(file->ReadAll(back));
        EXPECT_TRUE(back == bytes);
        EXPECT_TRUE(std::filesystem::is_empty(folder));
    }
    for (const std::string& unusable : {std::string(), folder + "/missing"}) {
        SCOPED_TRACE(unusable);
        EXPECT_FALSE(platform::UnlinkedFile::Create(unusable));
    }
    std::filesystem::remove_all(folder);
}
