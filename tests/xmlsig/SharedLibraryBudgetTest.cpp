// The signature library linked as tessera links it: its shared library, whose
// own code stays private to it, beside the work budget of the program's
// engine. A request the host enters on its thread bounds the work the
// library's handles do there, through the library's exported functions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/common/WorkBudget.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WorkBudgetScale.h"
#include "xmlsig/filigree.h"

namespace {

// A clock for the work budget that moves one millisecond at each look.
struct LookingClock {
    static inline long looks = 0;
    static WorkBudget::Clock::time_point Now()
    {
        return WorkBudget::Clock::time_point(std::chrono::milliseconds(++looks));
    }
};

class SharedLibrary : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_EQ(XMLDSIG2_Initialize(), 0); }
    static void TearDownTestSuite() { XMLDSIG2_Deinitialize(); }
};

struct Verified {
    bool initialized = false;  // XmlDSigVerifyInitializeA selected the signature
    bool called = false;       // XmlDSigVerifyA answered (no error)
    std::string references;
};

// A published signature with 27 references under XPath transforms and
// canonicalisation, verified through the exported functions; the request, if
// any, entered around the selection of the signature, around the
// verification, or both.
Verified VerifyPublishedVector(WorkBudget::Request* selecting = nullptr, WorkBudget::Request* verifying = nullptr)
{
    const std::string xml =
        testfiles::ReadFile(TESSERA_SOURCE_DIR + "/tests/xmlsig/vectors/w3c/merlin-c14n-three.xml");
    EXPECT_FALSE(xml.empty());
    Verified outcome;
    XmlDSigVerifyHandle handle = XmlDSigVerifyCreate();
    NativeBuffer* signer = CreateNativeBuffer();
    {
        std::optional<WorkBudget::Request::Enter> working;
        if (selecting)
            working.emplace(*selecting);
        outcome.initialized = XmlDSigVerifyInitializeA(handle, xml.c_str(), "");
    }
    bool valid = false, manifest = false, image = false;
    char text[1024] = {0};
    int length = sizeof text;
    {
        std::optional<WorkBudget::Request::Enter> working;
        if (verifying)
            working.emplace(*verifying);
        outcome.called = XmlDSigVerifyA(handle, &valid, &manifest, &image, text, &length, signer);
    }
    if (outcome.called)
        outcome.references.assign(text, static_cast<std::size_t>(length));
    FreeNativeBuffer(signer);
    XmlDSigVerifyCleanUp(handle);
    return outcome;
}

// A request of the host made with nothing left.
std::unique_ptr<WorkBudget::Request> SpentRequest()
{
    testsupport::SmallWorkBudget nothingLeft(
        {std::chrono::milliseconds(0), WorkBudget::kMemoryBudget, WorkBudget::kXsltMemoryBudget, &LookingClock::Now});
    return std::make_unique<WorkBudget::Request>();
}

}  // namespace

// One home for the budget's state: the limits the host sets and the request
// it enters are the ones the library's handles see. A request entered with
// nothing left stops the selection of the signature or the verification with
// an error; without it, every reference verifies; after it, the handle's own
// budget counts again.
TEST_F(SharedLibrary, TheHostsRequestBoundsTheLibrarysWork)
{
    const Verified unbounded = VerifyPublishedVector();
    ASSERT_TRUE(unbounded.initialized);
    ASSERT_TRUE(unbounded.called);
    std::size_t verified = 0;
    const std::string& results = unbounded.references;
    for (std::size_t at = results.find("1T"); at != std::string::npos; at = results.find("1T", at + 1))
        ++verified;
    EXPECT_EQ(verified, 27u) << unbounded.references;
    EXPECT_EQ(unbounded.references.find("0T"), std::string::npos) << unbounded.references;

    {
        testsupport::SmallWorkBudget limits({std::chrono::milliseconds(1000 * 1000), WorkBudget::kMemoryBudget,
                                             WorkBudget::kXsltMemoryBudget, &LookingClock::Now});
        const long before = LookingClock::looks;
        EXPECT_TRUE(VerifyPublishedVector().called);
        EXPECT_GT(LookingClock::looks - before, 27) << "the library reads the limits the host set";
    }

    // The 27 references are verified, or the selection of the signature is
    // made, under the spent request: the call stops with an error.
    for (const bool whileSelecting : {false, true}) {
        SCOPED_TRACE(whileSelecting ? "spent while selecting the signature" : "spent while verifying");
        const std::unique_ptr<WorkBudget::Request> spent = SpentRequest();
        const Verified stopped = whileSelecting ? VerifyPublishedVector(spent.get(), spent.get())
                                                : VerifyPublishedVector(nullptr, spent.get());
        EXPECT_EQ(stopped.initialized, !whileSelecting);
        EXPECT_FALSE(stopped.called) << "a stop is an error, not a verdict: " << stopped.references;
        EXPECT_TRUE(spent->Get().IsExceeded());
    }
    EXPECT_EQ(WorkBudget::CurrentRequest(), nullptr);
    EXPECT_EQ(WorkBudget::Current(), nullptr);
    const Verified after = VerifyPublishedVector();
    EXPECT_TRUE(after.initialized && after.called);
}
