// The work budget's clocks and the parsers under it: the wall-clock ceiling
// counts the work and not the waits between it; a parsed document counts on
// its budget's memory for as long as it lives, also after the budget ended;
// a parse stops at the cap, the clocks and its nesting cap as it reads.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include <xercesc/dom/DOMDocument.hpp>
#include <xercesc/dom/DOMElement.hpp>
#include <xercesc/framework/MemBufInputSource.hpp>
#include <xercesc/sax2/SAX2XMLReader.hpp>
#include <xercesc/sax2/XMLReaderFactory.hpp>
#include <xercesc/util/PlatformUtils.hpp>

#include "libs/workbudget/BudgetedParsing.h"
#include "libs/workbudget/WorkBudget.h"

namespace {

using namespace std::chrono_literals;

// Clocks the tests move themselves; the wall clock also moves a millisecond
// at each look.
struct TestClocks {
    static inline WorkBudget::Clock::time_point cpu{};
    static inline WorkBudget::WallClock::time_point wall{};
    static inline long looks = 0;  // how often the budget read its processor clock
    static WorkBudget::Clock::time_point Cpu()
    {
        ++looks;
        return cpu;
    }
    static WorkBudget::WallClock::time_point Wall() { return wall += 1ms; }
};

WorkBudget::Limits TestLimits(std::size_t bytes = WorkBudget::kMemoryBudget,
                              std::chrono::milliseconds wallTime = WorkBudget::kWallTimeBudget)
{
    WorkBudget::Limits limits;
    limits.time = std::chrono::hours(1);
    limits.bytes = bytes;
    limits.now = &TestClocks::Cpu;
    limits.wallTime = wallTime;
    limits.wallNow = &TestClocks::Wall;
    return limits;
}

// The limits of the requests a test makes, for its lifetime.
class LimitsForRequests {
public:
    explicit LimitsForRequests(const WorkBudget::Limits& limits) { WorkBudget::LimitsInUse() = limits; }
    ~LimitsForRequests() { WorkBudget::LimitsInUse() = saved_; }

private:
    WorkBudget::Limits saved_ = WorkBudget::LimitsInUse();
};

class Parsing : public ::testing::Test {
protected:
    static void SetUpTestSuite() { xercesc::XMLPlatformUtils::Initialize(); }
    static void TearDownTestSuite() { xercesc::XMLPlatformUtils::Terminate(); }
};

// A parser as the program sets one up: no DTD loading, internal entities
// expanded.
std::unique_ptr<WorkBudget::DomParser> Parser(int nestingCap = 2000)
{
    auto parser = std::make_unique<WorkBudget::DomParser>(nestingCap);
    parser->setDoNamespaces(true);
    parser->setLoadExternalDTD(false);
    parser->setCreateEntityReferenceNodes(false);
    return parser;
}

void Parse(WorkBudget::DomParser& parser, const std::string& text)
{
    xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "test");
    parser.parse(source);
}

std::string Repeated(const std::string& part, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += part;
    return out;
}

// Levels of nesting, written out or hidden in an entity's replacement text.
std::string Nested(int levels, bool inEntity)
{
    const std::string nested = Repeated("<a>", levels) + Repeated("</a>", levels);
    if (!inEntity)
        return "<r>" + nested + "</r>";
    return "<!DOCTYPE r [<!ENTITY e \"" + nested + "\">]><r>&e;</r>";
}

}  // namespace

// The ceiling counts the wall-clock time of the work only: time that passes
// between the request's scopes (the user, the card, a download) is free, and
// the work of all scopes adds up until the ceiling ends it.
TEST(WorkBudgetClocks, TheCeilingCountsTheWorkNotTheWaits)
{
    LimitsForRequests limits(TestLimits(WorkBudget::kMemoryBudget, 10s));
    WorkBudget::Request request;
    WorkBudget::Request::Enter working(request);
    TestClocks::wall += 1h;  // waiting before the work
    {
        WorkBudget::Scope scope;
        EXPECT_NO_THROW(scope.Get().Check());
        TestClocks::wall += 6s;
        EXPECT_NO_THROW(scope.Get().Check());
    }
    TestClocks::wall += 1h;  // waiting between the work
    EXPECT_FALSE(request.Get().IsExceeded());
    WorkBudget::Scope scope;
    TestClocks::wall += 3s;
    EXPECT_NO_THROW(scope.Get().Check());
    TestClocks::wall += 2s;
    EXPECT_THROW(scope.Get().Check(), WorkBudget::Exceeded);
    EXPECT_STREQ(request.Get().Reason(), "wall-clock time");
}

// A document counts on the budget it was parsed under for as long as it
// lives (the scope of its parse ended long before), and gives its memory
// back when it goes, also when that comes after its budget ended.
TEST_F(Parsing, ADocumentCountsWhileItLives)
{
    LimitsForRequests limits(TestLimits());
    const std::string text = "<r>" + Repeated("<e a='1'>text</e>", 10000) + "</r>";
    auto request = std::make_unique<WorkBudget::Request>();
    {
        WorkBudget::Request::Enter working(*request);
        auto parser = Parser();
        Parse(*parser, text);
        const std::size_t held = request->Get().Held();
        EXPECT_GT(held, text.size()) << "the tree is held after its parse";
        { WorkBudget::Scope later; }
        EXPECT_EQ(request->Get().Held(), held) << "the end of another scope gives nothing of it back";
        parser.reset();
        EXPECT_EQ(request->Get().Held(), 0u);
        EXPECT_GE(request->Get().PeakHeld(), held);
    }

    auto outliving = Parser();
    {
        WorkBudget::Request::Enter working(*request);
        Parse(*outliving, text);
    }
    EXPECT_GT(request->Get().Held(), 0u);
    request.reset();
    outliving.reset();  // freed after its budget ended
    SUCCEED();
}

// A parse past the memory cap or the clocks stops as it reads, before it
// holds much more than the cap, also inside one start tag (its attributes
// come before any element does); the partial tree goes quietly with its
// parser (its release allocates, and nothing may throw there).
TEST_F(Parsing, AParseStopsAtTheBudget)
{
    constexpr std::size_t kCap = std::size_t{1} << 20;
    std::string attributes;
    for (int i = 0; i < 100000; ++i)
        attributes += " a" + std::to_string(i) + "=''";
    const struct Input {
        const char* name;
        std::string text;
    } inputs[] = {
        {"100,000 empty elements", "<r>" + Repeated("<a/>", 100000) + "</r>"},  // about 24 MB as a tree
        {"100,000 attributes", "<r" + attributes + "/>"},
    };
    const struct Limit {
        const char* reason;
        WorkBudget::Limits limits;
    } limitsOf[] = {
        {"memory", TestLimits(kCap)},
        {"wall-clock time", TestLimits(WorkBudget::kMemoryBudget, 0ms)},
    };
    for (const Input& input : inputs) {
        for (const Limit& limit : limitsOf) {
            SCOPED_TRACE(std::string(input.name) + " past the " + limit.reason);
            LimitsForRequests limits(limit.limits);
            WorkBudget::Request request;
            WorkBudget::Request::Enter working(request);
            auto parser = Parser();
            EXPECT_THROW(Parse(*parser, input.text), WorkBudget::Exceeded);
            EXPECT_STREQ(request.Get().Reason(), limit.reason);
            EXPECT_LT(request.Get().PeakHeld(), 2 * kCap);
            parser.reset();
            EXPECT_EQ(request.Get().Held(), 0u);
        }
    }
}

// Wherever the budget stops a parse (any allocation of it: inside a start
// tag with many attributes, in a text, an entity, a namespace declaration),
// nothing it took is lost: once the parser is gone the budget holds nothing,
// and a parser that stopped parses again. A document of the parse that was
// stopped is never handed out.
TEST_F(Parsing, WhereverTheBudgetStopsAParseNothingIsLost)
{
    std::string attributes;
    for (int i = 0; i < 40; ++i)
        attributes += " p:a" + std::to_string(i) + "='v&amp;" + std::to_string(i) + "'";
    const std::string text = "<!DOCTYPE r [<!ENTITY e '<b c=\"1\">e</b>'>]><r xmlns:p='urn:p'" + attributes +
                             "><a x='1' y='2'>text &e;<![CDATA[c]]></a>&e;<!-- c --><?p i?></r>";
    // What a fresh parser holds before its parse, and what the whole parse
    // needs with it.
    std::size_t made = 0;
    std::size_t needed = 0;
    {
        LimitsForRequests limits(TestLimits());
        WorkBudget::Request request;
        WorkBudget::Request::Enter working(request);
        auto parser = Parser();
        made = request.Get().Held();
        Parse(*parser, text);
        needed = request.Get().PeakHeld();
    }
    // Each block the parser takes is charged at least this many bytes, so
    // each of them is the first past the cap for one of the caps below.
    constexpr std::size_t kStep = 32;
    bool stopped = false;
    for (std::size_t cap = made; cap <= needed; cap += kStep) {
        SCOPED_TRACE("cap " + std::to_string(cap) + " of " + std::to_string(needed));
        LimitsForRequests limits(TestLimits(cap));
        WorkBudget::Request request;
        WorkBudget::Request::Enter working(request);
        auto parser = Parser();
        try {
            Parse(*parser, text);
            continue;
        } catch (const WorkBudget::Exceeded&) {
            stopped = true;
        }
        EXPECT_EQ(parser->adoptDocument(), nullptr);
        parser.reset();
        if (request.Get().Held() != 0) {
            ADD_FAILURE() << request.Get().Held() << " bytes still held after the parser is gone";
            break;
        }
    }
    EXPECT_TRUE(stopped);

    // A parser stopped by the budget parses under the next request's, and
    // what the stopped parse lost goes with it.
    auto parser = Parser();
    {
        LimitsForRequests limits(TestLimits(needed / 2));
        WorkBudget::Request request;
        WorkBudget::Request::Enter working(request);
        EXPECT_THROW(Parse(*parser, text), WorkBudget::Exceeded);
    }
    LimitsForRequests limits(TestLimits());
    WorkBudget::Request request;
    WorkBudget::Request::Enter working(request);
    Parse(*parser, text);
    std::unique_ptr<xercesc::DOMDocument, void (*)(xercesc::DOMDocument*)> document(
        parser->adoptDocument(), [](xercesc::DOMDocument* d) { d->release(); });
    ASSERT_NE(document, nullptr);
    parser.reset();
    EXPECT_EQ(std::u16string(document->getDocumentElement()->getAttribute(u"p:a39")), u"v&39");
    EXPECT_GT(request.Get().Held(), 0u) << "the document counts while it lives";
    document.reset();
    EXPECT_EQ(request.Get().Held(), 0u);
}

// Nesting stops the parse as the parser reaches its cap, written out or
// hidden in an entity, for a tree and for a validation's reader alike: the
// parse of 200,000 levels reads no further than the cap (the clock it looks
// at every 64 elements was read a few dozen times, not thousands).
TEST_F(Parsing, NestingStopsAsTheParserReachesIt)
{
    LimitsForRequests limits(TestLimits());
    const auto domParse = [](const std::string& text) {
        auto parser = Parser(2000);
        Parse(*parser, text);
    };
    const auto saxParse = [](const std::string& text) {
        std::unique_ptr<xercesc::SAX2XMLReader> reader(
            xercesc::XMLReaderFactory::createXMLReader(&WorkBudget::ParserMemory()));
        WorkBudget::NestingHandler nesting(2000);
        reader->setContentHandler(&nesting);
        xercesc::MemBufInputSource source(reinterpret_cast<const XMLByte*>(text.data()), text.size(), "test");
        WorkBudget::Scope scope;
        WorkBudget::Parsing parsing;
        reader->parse(source);
    };
    for (const bool sax : {false, true}) {
        for (const bool inEntity : {false, true}) {
            SCOPED_TRACE(std::string(sax ? "reader" : "tree") + (inEntity ? ", in an entity" : ", written out"));
            const auto parse = sax ? saxParse : domParse;
            WorkBudget::Request request;
            WorkBudget::Request::Enter working(request);
            EXPECT_NO_THROW(parse(Nested(1999, inEntity))) << "the cap itself is allowed";
            TestClocks::looks = 0;
            EXPECT_THROW(parse(Nested(200000, inEntity)), WorkBudget::NestingTooDeep);
            EXPECT_LT(TestClocks::looks, 100);
            EXPECT_FALSE(request.Get().IsExceeded());
        }
    }
}
