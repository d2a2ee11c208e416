// The signature library linked as tessera links it: its shared library, whose
// own code stays private to it, and the work budget's library below both. A
// request the host enters on its thread bounds the work the library's handles
// do there, their parses included, through the library's exported functions.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "libs/workbudget/WorkBudget.h"
#include "tests/support/TestFiles.h"
#include "tests/support/SmallWorkBudget.h"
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
        {std::chrono::milliseconds(0), WorkBudget::kMemoryBudget, WorkBudget::kXsltMemoryBudget, &LookingClock::Now, testsupport::kBeyondTheWallClock});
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
                                             WorkBudget::kXsltMemoryBudget, &LookingClock::Now, testsupport::kBeyondTheWallClock});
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

// The library parses on the budget's one memory manager: the tree of the
// request it reads counts on the memory of the request the host entered. A
// request whose tree is more than that request's cap is not read (4000: it
// cannot be processed, which is no fault of its structure); under the usual
// cap it is.
TEST_F(SharedLibrary, TheLibrarysParseCountsOnTheHostsRequest)
{
    std::string rows;
    for (int i = 0; i < 20000; ++i)
        rows += "<row n='" + std::to_string(i) + "'>Zeile</row>";
    const std::string request =
        "<?xml version='1.0' encoding='UTF-8'?><sl:CreateXMLSignatureRequest "
        "xmlns:sl='http://www.buergerkarte.at/namespaces/securitylayer/1.2#'><sl:KeyboxIdentifier>"
        "SecureSignatureKeypair</sl:KeyboxIdentifier><sl:DataObjectInfo Structure='enveloping'><sl:DataObject>"
        "<sl:XMLContent><doc>" + rows + "</doc></sl:XMLContent></sl:DataObject><sl:TransformsInfo>"
        "<sl:FinalDataMetaInfo><sl:MimeType>application/xml</sl:MimeType></sl:FinalDataMetaInfo>"
        "</sl:TransformsInfo></sl:DataObjectInfo></sl:CreateXMLSignatureRequest>";
    for (const std::size_t cap : {WorkBudget::kMemoryBudget, std::size_t{1} << 20}) {
        SCOPED_TRACE(cap);
        testsupport::SmallWorkBudget limits(
            {std::chrono::milliseconds(1000 * 1000), cap, WorkBudget::kXsltMemoryBudget});
        WorkBudget::Request host;
        WorkBudget::Request::Enter working(host);
        XmlDSigHandle handle = XmlDSigCreate();
        const bool read = XmlDSigInitializeUTF8(handle, request.c_str());
        const int code = XmlDSigGetErrorCode(handle);
        XmlDSigCleanUp(handle);
        if (cap == WorkBudget::kMemoryBudget) {
            EXPECT_TRUE(read);
            EXPECT_GT(host.Get().PeakHeld(), request.size()) << "the request's tree was counted on the host's request";
        } else {
            EXPECT_FALSE(read);
            EXPECT_EQ(code, 4000);
            EXPECT_STREQ(host.Get().Reason(), "memory");
        }
        EXPECT_EQ(host.Get().Held(), 0u) << "the handle's trees went with it";
    }
}
