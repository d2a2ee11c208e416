// The rule files: readers, word and number conversion, the order of the
// chains, the sources LoadFirewallRules takes each chain from, the built-in
// rules and the shipped copies of them, and hostile files.
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "securityLayer/base/Paths.h"
#include "securityLayer/base/RegexCache.h"
#include "securityLayer/slcore/AccessDomains.h"
#include "securityLayer/slcore/FirewallRules.h"
#include "tests/access/AccessTestSupport.h"

namespace {

// The call runs during static initialisation, before any test starts.
const auto* const g_env = testsupport::RegisterPrivateEnvironment("tessera-access");

using access_test::ReadWhole;
using access_test::TestLog;
using access_test::WriteWhole;

std::string IdChain(const std::string& entries)
{
    // The identification chain is written with an XML declaration and the command chain without
    // one, so the readers see both forms.
    return "<?xml version='1.0'?><Identificationchain version='1.0'>" + entries + "</Identificationchain>";
}

std::string CmdChain(const std::string& entries) { return "<Commandchain>" + entries + "</Commandchain>"; }

// With the defaults, every attribute is present: an anonym rule that matches any identification
// and allows without interaction. Entries lacking an attribute are skipped by the reader, as the
// sorting test shows.
std::string IdEntry(const std::string& order, const std::string& cls = "anonym", const std::string& id = ".*",
                    const std::string& action = "allow", const std::string& interaction = "none")
{
    return "<entry order='" + order + "' class='" + cls + "' identification='" + id + "' action='" + action +
           "' interaction='" + interaction + "'/>";
}

// The built-in rules as the rule tables give them.
struct IdRow {
    int order;
    AccessClass cls;
    const char* id;
    RuleAction action;
    RuleInteraction interaction;
};
struct CmdRow {
    int order;
    AccessClass cls;
    const char* id;
    const char* request;
    RuleAction action;
    RuleInteraction interaction;
    // Name and value pairs in file order, compared by position with the rule's parameters.
    std::vector<std::pair<std::string, std::string>> paras;
};

// The domain patterns come from the one header that names the domains.
const char* const kMaker = MAKER_DOMAIN_PATTERN;
const char* const kSocial = SOCIAL_INSURANCE_DOMAIN_PATTERN;
constexpr RuleAction A = RuleAction::allow;
constexpr RuleAction D = RuleAction::deny;
constexpr RuleAction C = RuleAction::chainCommand;
constexpr RuleInteraction N = RuleInteraction::none;
constexpr RuleInteraction I = RuleInteraction::info;
constexpr RuleInteraction Q = RuleInteraction::confirm;

// A rule applies to a requester whose class does not compare below the rule's class; the first
// such match in order wins. Row 3 therefore catches every requester that rows 0–2 let through. Row
// 2 escapes its dots.
const std::vector<IdRow> kBuiltInIds = {
    {0, certifiedGovAgency, ".*", A, I},
    {1, pseudoanonym, ".*", C, N},
    {2, anonym, "127\\.0\\.0\\.1", C, N},
    {3, anonym, ".*", D, I},
};

const std::vector<CmdRow> kBuiltInCommands = {
    {0, certified, kMaker, "Infobox.*", A, I, {{"InfoboxIdentifier", "CardChannel"}}},
    {1, certified, kSocial, "Infobox.*", A, I, {{"InfoboxIdentifier", "CardChannel"}}},
    {2, certified, kSocial, "Infobox.*", A, Q, {{"InfoboxIdentifier", "SV-Personendaten"}}},
    {3, certified, ".*", "InfoboxReadRequest", A, Q, {{"InfoboxIdentifier", "IdentityLink"}, {"PersonIdentifier", "derived"}}},
    {4, certified, ".*", "InfoboxReadRequest", A, Q, {{"InfoboxIdentifier", "Mandates"}, {"PersonIdentifier", "derived"}}},
    {5, certified, kMaker, "CardManagementRequest", A, I, {}},
    {6, certified, kSocial, "CardManagementRequest", A, I, {}},
    {7, certified, kMaker, "CardChannelRequest", A, I, {}},
    {8, certified, kSocial, "CardChannelRequest", A, I, {}},
    {9, anonym, ".*", "CardChannelRequest", D, I, {}},
    {10, anonym, ".*", "CardManagementRequest", D, I, {}},
    {11, anonym, ".*", "Infobox.*", D, I, {{"InfoboxIdentifier", "IdentityLink"}, {"PersonIdentifier", ".*"}}},
    {12, anonym, "127.0.0.1", "InfoboxUpdateRequest", A, Q, {{"InfoboxIdentifier", "Mandates"}}},
    {13, anonym, ".*", "Infobox.*", D, I, {{"InfoboxIdentifier", "Mandates"}, {"PersonIdentifier", ".*"}}},
    {14, anonym, ".*", "Infobox.*", D, I, {{"InfoboxIdentifier", "CardChannel"}}},
    {15, anonym, ".*", "Infobox.*", D, I, {{"InfoboxIdentifier", "SV-Personendaten"}}},
    {16, anonym, ".*", "Infobox.*", A, Q, {}},
    {17, anonym, ".*", "GetPropertiesRequest", A, N, {}},
    {18, anonym, ".*", "GetStatusRequest", A, N, {}},
    {19, anonym, ".*", "NullOperationRequest", A, N, {}},
    {20, anonym, ".*", "CreateHashRequest", A, I, {}},
    {21, anonym, ".*", "VerifyHashRequest", A, I, {}},
    {22, anonym, ".*", ".*", A, Q, {}},
};

// A failing ASSERT_EQ returns from this helper only; the calling test goes on to its next check.
void ExpectBuiltInChains(const FirewallRules& rules)
{
    ASSERT_EQ(rules.identificationChain.size(), kBuiltInIds.size());
    for (size_t i = 0; i < kBuiltInIds.size(); ++i) {
        const IdentificationRule& r = rules.identificationChain[i];
        const IdRow& e = kBuiltInIds[i];
        EXPECT_EQ(r.order, e.order);
        EXPECT_EQ(r.accessClass, e.cls) << i;
        EXPECT_EQ(r.identification, e.id) << i;
        EXPECT_EQ(r.action, e.action) << i;
        EXPECT_EQ(r.interaction, e.interaction) << i;
    }
    ASSERT_EQ(rules.commandChain.size(), kBuiltInCommands.size());
    for (size_t i = 0; i < kBuiltInCommands.size(); ++i) {
        const CommandRule& r = rules.commandChain[i];
        const CmdRow& e = kBuiltInCommands[i];
        EXPECT_EQ(r.order, e.order);
        EXPECT_EQ(r.accessClass, e.cls) << i;
        EXPECT_EQ(r.identification, e.id) << i;
        EXPECT_EQ(r.request, e.request) << i;
        EXPECT_EQ(r.action, e.action) << i;
        EXPECT_EQ(r.interaction, e.interaction) << i;
        // The count is asserted first, so the loop indexes r.parameters only within range.
        ASSERT_EQ(r.parameters.size(), e.paras.size()) << i;
        for (size_t k = 0; k < e.paras.size(); ++k) {
            EXPECT_EQ(r.parameters[k].name, e.paras[k].first) << i;
            EXPECT_EQ(r.parameters[k].value, e.paras[k].second) << i;
        }
    }
}

TEST(BuiltInRules, HoldTheRuleTablesAndTheShippedFilesHoldExactlyThem)
{
    FirewallRules builtIn;
    ASSERT_TRUE(builtIn.ReadIdentificationChainFromMem(BUILTIN_IDENTIFICATION_CHAIN));
    ASSERT_TRUE(builtIn.ReadCommandChainFromMem(BUILTIN_COMMAND_CHAIN));
    ExpectBuiltInChains(builtIn);

    // TESSERA_SOURCE_DIR is a compile-time path. The shipped copies must parse to the same table
    // as the built-in texts.
    const std::string config = std::string(TESSERA_SOURCE_DIR) + "/data/config/";
    FirewallRules shipped;
    ASSERT_TRUE(shipped.ReadIdentificationChainFromFile(config + "Identificationchain.xml"));
    ASSERT_TRUE(shipped.ReadCommandChainFromFile(config + "Commandchain.xml"));
    ExpectBuiltInChains(shipped);
    // The shipped files are the built-in texts byte for byte, and well formed
    // by an independent parser.
    EXPECT_EQ(ReadWhole(config + "Identificationchain.xml"), BUILTIN_IDENTIFICATION_CHAIN);
    EXPECT_EQ(ReadWhole(config + "Commandchain.xml"), BUILTIN_COMMAND_CHAIN);
    const std::string xmllint = "xmllint --noout '" + config + "Identificationchain.xml' '" + config +
                                "Commandchain.xml' 2>/dev/null";
    // One xmllint run gets both files and exits 0 only if each parses.
    EXPECT_EQ(std::system(xmllint.c_str()), 0);
}

TEST(RuleReader, ConvertsWordsAndNumbersAsTheFilesWriteThem)
{
    struct Case {
        const char* text;
        int order;
    };
    // Leading blanks and a sign are accepted and trailing junk ends the number ("4x" is 4). No
    // digits gives 0, and values out of int range are clamped to INT_MAX or INT_MIN.
    for (const Case& c : std::vector<Case>{{"5", 5}, {"007", 7}, {" 12", 12}, {"\t+3", 3}, {"-2", -2}, {"4x", 4},
                                           {"abc", 0}, {"", 0}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}})
        EXPECT_EQ(ParseRuleOrder(c.text), c.order) << "'" << c.text << "'";

    EXPECT_EQ(ParseAccessClass("CERTIFIED"), certified);
    EXPECT_EQ(ParseAccessClass("PseudoAnonym"), pseudoanonym);
    EXPECT_EQ(ParseAccessClass("certifiedgovagency"), certifiedGovAgency);
    // The words are compared ignoring case. An unknown class becomes anonym, an unknown action
    // becomes deny ("allowed" is not "allow"), and an empty interaction becomes none.
    EXPECT_EQ(ParseAccessClass("certifed"), anonym);
    EXPECT_EQ(ParseRuleAction("CHAIN:COMMAND"), RuleAction::chainCommand);
    EXPECT_EQ(ParseRuleAction("Allow"), RuleAction::allow);
    EXPECT_EQ(ParseRuleAction("allowed"), RuleAction::deny);
    EXPECT_EQ(ParseRuleInteraction("none"), RuleInteraction::none);
    EXPECT_EQ(ParseRuleInteraction(""), RuleInteraction::none);
    EXPECT_EQ(ParseRuleInteraction("CONFIRMWITHSECRET"), RuleInteraction::confirmWithSecret);
    EXPECT_EQ(ParseRuleInteraction("Info"), RuleInteraction::info);
}

TEST(RuleReader, SortsByOrderKeepsFileOrderForEqualNumbersAndSkipsIncompleteEntries)
{
    FirewallRules rules;
    // The text opens with three bytes before the declaration, which the reader must accept.
    const std::string text =
        "\xEF\xBB\xBF" +
        IdChain(IdEntry("5", "anonym", "five") + IdEntry("1", "anonym", "one") + IdEntry("3", "anonym", "three") +
                IdEntry("3", "anonym", "three-b") + IdEntry("3", "anonym", "three-c") +
                "<entry order='0' class='anonym' identification='x' action='allow'/>"  // no interaction
                "<other order='0' class='anonym' identification='o' action='allow' interaction='none'/>"
                "<!-- <entry order='0' class='anonym' identification='c' action='allow' interaction='none'/> -->" +
                IdEntry("2", "anonym", "a&amp;b  ") + "<sub>" + IdEntry("0", "anonym", "nested") + "</sub>");
    ASSERT_TRUE(rules.ReadIdentificationChainFromMem(text));
    std::vector<std::string> ids;
    for (const auto& rule : rules.identificationChain)
        ids.push_back(rule.identification);
    // Orders 1, 2, 3, 3, 3, 5; the three order-3 rules keep their file order. Left out are: the
    // entry without interaction, the <other> element, the commented-out entry and the entry nested
    // in <sub>, since only direct entry children of the root count. The trailing blanks of
    // "a&amp;b  " are kept.
    EXPECT_EQ(ids, (std::vector<std::string>{"one", "a&amp;b  ", "three", "three-b", "three-c", "five"}));

    // An entity reference stays as written: the pattern holds "&amp;".
    RuleAction action;
    RuleInteraction interaction;
    EXPECT_TRUE(rules.FindIdentificationRule(anonym, "x a&amp;b  y", action, interaction));
}

TEST(RuleReader, CommandEntriesTakeTheirParaChildrenOnly)
{
    FirewallRules rules;
    // The para before the entry belongs to no rule. A para without a value and one without a name
    // are dropped. The order-0 entry has no request and is skipped, leaving one rule with two
    // parameters.
    ASSERT_TRUE(rules.ReadCommandChainFromMem(CmdChain(
        "<para name='InfoboxIdentifier' value='stray'/>"
        "<entry order='1' class='anonym' identification='.*' request='R' action='allow' interaction='none'>"
        "<para name='InfoboxIdentifier' value='A'/><para name='PersonIdentifier'/><para value='B'/>"
        "<para name='PersonIdentifier' value='derived'/></entry>"
        "<entry order='0' class='anonym' identification='.*' action='allow' interaction='none'/>")));
    ASSERT_EQ(rules.commandChain.size(), 1u);
    const CommandRule& rule = rules.commandChain[0];
    ASSERT_EQ(rule.parameters.size(), 2u);
    EXPECT_EQ(rule.parameters[0].value, "A");
    EXPECT_EQ(rule.parameters[1].name, "PersonIdentifier");
    EXPECT_EQ(rule.parameters[1].value, "derived");
}

// The chain is the first element of its name in document order: one nested in
// an earlier element comes before one at the top level after it.
TEST(RuleReader, TakesTheFirstChainElementInDocumentOrder)
{
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> ids;
    };
    const std::string later = IdChain(IdEntry("1", "anonym", "top-level-later"));
    const std::vector<Case> cases = {
        {"nested in an earlier top-level element", "<wrap>" + IdChain(IdEntry("1", "anonym", "nested-first")) +
                                                        "</wrap>" + later,
         {"nested-first"}},
        {"deeper first in an earlier branch", "<a><b>" + IdChain(IdEntry("1", "anonym", "deep-first")) +
                                                  "</b></a><c>" + IdChain(IdEntry("1", "anonym", "shallow")) +
                                                  "</c>",
         {"deep-first"}},
        {"a top-level chain before a nested one",
         IdChain(IdEntry("1", "anonym", "top-first")) + "<wrap>" + IdChain(IdEntry("1", "anonym", "nested")) +
             "</wrap>",
         {"top-first"}},
    };
    for (const Case& c : cases) {
        FirewallRules rules;
        ASSERT_TRUE(rules.ReadIdentificationChainFromMem(c.text)) << c.name;
        std::vector<std::string> ids;
        for (const auto& rule : rules.identificationChain)
            ids.push_back(rule.identification);
        EXPECT_EQ(ids, c.ids) << c.name;
    }

    // The command reader follows the same document-order rule.
    FirewallRules rules;
    ASSERT_TRUE(rules.ReadCommandChainFromMem(
        "<wrap>" +
        CmdChain("<entry order='1' class='anonym' identification='nested-first' request='R' action='allow' "
                 "interaction='none'/>") +
        "</wrap>" +
        CmdChain("<entry order='1' class='anonym' identification='top-level-later' request='R' action='allow' "
                 "interaction='none'/>")));
    ASSERT_EQ(rules.commandChain.size(), 1u);
    EXPECT_EQ(rules.commandChain[0].identification, "nested-first");
}

// What a reader does with a text: whether it loads, and the chain it leaves.
TEST(RuleReader, HostileAndBrokenTextsEndInADefinedResult)
{
    TestLog log;
    // Every case starts from a chain holding "kept". rules == 1 after a failure means the failed
    // read left the previous chain in place. For a read that loads, the count is the new chain's
    // size; "right root, no valid entry" loads and leaves 0.
    const std::string keep = IdChain(IdEntry("0", "anonym", "kept"));
    std::string nested;
    for (int i = 0; i < 100000; ++i)
        nested += "<a>";
    std::string paras;
    for (int i = 0; i < 10000; ++i)
        paras += "<para name='InfoboxIdentifier' value='.*'/>";
    // A 50 MB comment is followed by one valid entry, which must still load.
    std::string big = "<Identificationchain><!--";
    big.append(50 * 1024 * 1024, 'x');
    big += "-->" + IdEntry("0", "anonym", "big") + "</Identificationchain>";
    std::string garbage = "<Identificationchain>";
    garbage.append(50 * 1024 * 1024, '<');

    struct Case {
        const char* name;
        std::string text;
        bool loads;
        size_t rules;  // identification rules afterwards
    };
    const std::vector<Case> cases = {
        {"empty", "", false, 1},
        {"not well formed", "<Identificationchain><entry order='0'", false, 1},
        {"root in other case", "<identificationchain>" + IdEntry("0") + "</identificationchain>", false, 1},
        {"100000-deep nesting", "<Identificationchain>" + nested, false, 1},
        {"NUL byte", std::string("<Identificationchain>\0", 22) + IdEntry("0") + "</Identificationchain>", false, 1},
        {"invalid UTF-8", IdChain(IdEntry("0", "anonym", "\xff\xfe\xc3(")), true, 1},
        {"50 MB", big, true, 1},
        {"50 MB of garbage", garbage, false, 1},
        {"uncompilable pattern", IdChain(IdEntry("0", "anonym", "([")), true, 1},
        {"right root, no valid entry", IdChain("<entry order='1'/>"), true, 0},
    };
    for (const Case& c : cases) {
        FirewallRules rules;
        ASSERT_TRUE(rules.ReadIdentificationChainFromMem(keep));
        log.Mark();
        EXPECT_EQ(rules.ReadIdentificationChainFromMem(c.text), c.loads) << c.name;
        EXPECT_EQ(rules.identificationChain.size(), c.rules) << c.name;
        // The parse-error message is expected only for texts that fail after starting with '<'.
        // The lower-case root parses but is the wrong root, so it fails without that message.
        if (!c.loads && !c.text.empty() && c.text[0] == '<' && std::string(c.name) != "root in other case") {
            EXPECT_NE(log.Since().find("Fehler beim parsen der Firewall Rule (ReadIdentificationChainFromMem)"),
                      std::string::npos)
                << c.name;
        }
    }

    // A pattern that does not compile never matches; the chain goes on.
    FirewallRules rules;
    ASSERT_TRUE(rules.ReadIdentificationChainFromMem(
        IdChain(IdEntry("0", "anonym", "([", "deny") + IdEntry("1", "anonym", ".*", "allow", "info"))));
    RuleAction action;
    RuleInteraction interaction;
    // The first rule's pattern "([" does not compile and is skipped, so rule 1 answers allow.
    ASSERT_TRUE(rules.FindIdentificationRule(anonym, "([", action, interaction));
    EXPECT_EQ(action, RuleAction::allow);

    // 10 000 parameters on one rule load and are all examined.
    ASSERT_TRUE(rules.ReadCommandChainFromMem(CmdChain(
        "<entry order='0' class='anonym' identification='.*' request='.*' action='allow' interaction='info'>" + paras +
        "</entry>")));
    // at throws on an empty chain instead of indexing past it.
    ASSERT_EQ(rules.commandChain.at(0).parameters.size(), 10000u);
    // With no parameters given, each para is matched against "" and ".*" matches it, so all 10 000
    // pass and the rule's info interaction comes back.
    EXPECT_TRUE(rules.FindCommandRule(anonym, "x", "NullOperationRequest", {}, action, interaction));
    EXPECT_EQ(interaction, RuleInteraction::info);
    // The command reader reports its own failures under its own text.
    log.Mark();
    EXPECT_FALSE(rules.ReadCommandChainFromMem("<Commandchain>" + nested));
    EXPECT_NE(log.Since().find("Fehler beim parsen der Firewall Rule (ReadCommandChainFromFile)"), std::string::npos);
    // The failed read leaves the 10 000-parameter rule in place.
    EXPECT_EQ(rules.commandChain.size(), 1u);
}

// The rule finders as they read every pattern through the shared cache, to
// hold the finders' own answers against.
bool ReferenceIdentificationRule(const FirewallRules& rules, int cls, const std::string& identification,
                                 RuleAction& action, RuleInteraction& interaction)
{
    // The identification is compared after RuleIdentificationOf, not as the raw URL.
    const std::string seen = RuleIdentificationOf(identification);
    for (const IdentificationRule& rule : rules.identificationChain) {
        // A rule is skipped when the requester's class compares below the rule's class. The first
        // rule left wins. If none matches, false is returned and the outputs are untouched.
        if (cls < rule.accessClass || !RegexMatches(rule.identification, seen))
            continue;
        action = rule.action;
        interaction = rule.interaction;
        return true;
    }
    return false;
}

bool ReferenceCommandRule(const FirewallRules& rules, int cls, const std::string& identification,
                          const std::string& request, const std::map<int, std::string>& parameters,
                          RuleAction& action, RuleInteraction& interaction)
{
    // The request pattern is matched against the raw request, while the identification pattern is
    // matched against the RuleIdentificationOf result.
    const std::string seen = RuleIdentificationOf(identification);
    for (const CommandRule& rule : rules.commandChain) {
        if (cls < rule.accessClass || !RegexMatches(rule.request, request) ||
            !RegexMatches(rule.identification, seen))
            continue;
        bool match = true;
        for (const CommandRuleParameter& parameter : rule.parameters) {
            // Slot 0 is InfoboxIdentifier and slot 1 is PersonIdentifier. A para of any other name
            // makes the rule unmatchable. A missing slot is matched as "". Example: row 3 needs
            // IdentityLink and derived, so {IdentityLink, Base} fails it and goes on to later
            // rows. Every para must match.
            const int slot = parameter.name == "InfoboxIdentifier" ? 0 : parameter.name == "PersonIdentifier" ? 1 : -1;
            const auto it = parameters.find(slot);
            if (slot < 0 || !RegexMatches(parameter.value, it == parameters.end() ? "" : it->second))
                match = false;
        }
        if (!match)
            continue;
        action = rule.action;
        interaction = rule.interaction;
        return true;
    }
    return false;
}

// Every answer of both finders over a grid of requesters, requests and
// parameters, as "found/action/interaction" strings.
std::vector<std::string> Answers(const FirewallRules& rules, bool reference)
{
    // 4 classes × 8 identifications = 32 requesters. Each gives 1 identification answer and 10
    // requests × 7 parameter sets = 70 command answers, so 32 × 71 = 2272 strings in all.
    const int classes[] = {anonym, pseudoanonym, certified, certifiedGovAgency};
    const char* identifications[] = {
        "http://127.0.0.1:3495/x", "https://www.quillon.example/a", "https://x.sozialversicherung.at:8443/",
        "https://evil.example/?127.0.0.1", "HTTPS://WWW.QUILLON.EXAMPLE/", "http://127x0x0x1/", "",
        "https://quillon.example.evil/"};
    const char* requests[] = {"NullOperationRequest", "nulloperationrequest", "InfoboxReadRequest",
                              "INFOBOXUPDATEREQUEST", "CardChannelRequest", "CardManagementRequest",
                              "GetPropertiesRequest", "CreateXMLSignatureRequest", "Unknown", ""};
    const std::vector<std::map<int, std::string>> parameterSets = {
        {}, {{0, "IdentityLink"}, {1, "derived"}}, {{0, "Mandates"}}, {{0, "CardChannel"}},
        {{0, "SV-Personendaten"}}, {{0, "cardchannel"}}, {{0, "IdentityLink"}, {1, "Base"}}};
    std::vector<std::string> answers;
    // A found answer is written as the action and interaction numbers and a miss as "none".
    // Outputs left over from a miss never enter the comparison.
    auto add = [&answers](bool found, RuleAction action, RuleInteraction interaction) {
        answers.push_back(found ? std::to_string(static_cast<int>(action)) + "/" +
                                      std::to_string(static_cast<int>(interaction))
                                : "none");
    };
    for (int cls : classes) {
        for (const char* identification : identifications) {
            // The outputs are reset before each call, so no answer carries over from the previous
            // query.
            RuleAction action = RuleAction::deny;
            RuleInteraction interaction = RuleInteraction::none;
            const bool found = reference
                                   ? ReferenceIdentificationRule(rules, cls, identification, action, interaction)
                                   : rules.FindIdentificationRule(cls, identification, action, interaction);
            add(found, action, interaction);
            for (const char* request : requests) {
                for (const auto& parameters : parameterSets) {
                    RuleAction commandAction = RuleAction::deny;
                    RuleInteraction commandInteraction = RuleInteraction::none;
                    const bool commandFound =
                        reference ? ReferenceCommandRule(rules, cls, identification, request, parameters,
                                                         commandAction, commandInteraction)
                                  : rules.FindCommandRule(cls, identification, request, parameters, commandAction,
                                                          commandInteraction);
                    add(commandFound, commandAction, commandInteraction);
                }
            }
        }
    }
    return answers;
}

TEST(RuleMatching, AnswersAsThePatternsDoWhenAskedAgainAfterAReloadAndAfterAnEdit)
{
    FirewallRules rules;
    ASSERT_TRUE(rules.ReadIdentificationChainFromMem(BUILTIN_IDENTIFICATION_CHAIN));
    ASSERT_TRUE(rules.ReadCommandChainFromMem(BUILTIN_COMMAND_CHAIN));
    const std::vector<std::string> expected = Answers(rules, true);
    EXPECT_EQ(Answers(rules, false), expected);
    // Asking a second time checks that repeated queries through the shared pattern cache give the
    // same answers.
    EXPECT_EQ(Answers(rules, false), expected);  // the same rules asked again

    // Other rules read into the same store answer as their own patterns do.
    const std::string otherIds = IdChain(IdEntry("0", "anonym", "127\\.0\\.0\\.2", "deny", "info") +
                                         IdEntry("1", "anonym", "EXAMPLE", "chain:command"));
    const std::string otherCommands = CmdChain(
        "<entry order='0' class='anonym' identification='.*' request='.*operation.*' action='deny' "
        "interaction='info'/><entry order='1' class='anonym' identification='Quillon' request='Infobox.*' "
        "action='allow' interaction='confirm'><para name='InfoboxIdentifier' value='^card'/></entry>");
    ASSERT_TRUE(rules.ReadIdentificationChainFromMem(otherIds));
    ASSERT_TRUE(rules.ReadCommandChainFromMem(otherCommands));
    const std::vector<std::string> other = Answers(rules, true);
    // The new rules must change at least one answer; otherwise the equality check below would
    // prove nothing.
    EXPECT_NE(other, expected);
    EXPECT_EQ(Answers(rules, false), other);

    // Reading the first rules again brings their answers back.
    ASSERT_TRUE(rules.ReadIdentificationChainFromMem(BUILTIN_IDENTIFICATION_CHAIN));
    ASSERT_TRUE(rules.ReadCommandChainFromMem(BUILTIN_COMMAND_CHAIN));
    EXPECT_EQ(Answers(rules, false), expected);

    // A pattern changed in place after reading is the one that counts.
    rules.identificationChain.at(2).identification = "127\\.0\\.0\\.9";
    rules.commandChain.at(19).request = "^Null$";
    rules.commandChain.at(11).parameters.at(0).value = "Identity";
    const std::vector<std::string> edited = Answers(rules, true);
    EXPECT_NE(edited, expected);
    EXPECT_EQ(Answers(rules, false), edited);
}

class LoadRules : public ::testing::Test {
protected:
    // The Paths singleton is pointed at a fresh user and install folder, both config folders are
    // created, and the rules singleton is destroyed. LoadFirewallRules then starts from empty
    // folders and a new store.
    void SetUp() override
    {
        root = testsupport::MakeFolder("load-" + std::to_string(++counter));
        Paths* paths = Paths::getHandle();
        paths->UserDataDir = root + "/user";
        paths->InstallDir = root + "/install";
        std::filesystem::create_directories(paths->GetUserConfigDir());
        std::filesystem::create_directories(root + "/install/config");
        FirewallRules::Destroy();
    }
    void TearDown() override { FirewallRules::Destroy(); }

    void User(const std::string& name, const std::string& text) { WriteWhole(root + "/user/config/" + name, text); }
    void Install(const std::string& name, const std::string& text) { WriteWhole(root + "/install/config/" + name, text); }
    // Keeps only the loader's progress lines, so other log output does not affect the comparison.
    static std::vector<std::string> Relevant(const std::vector<std::string>& lines)
    {
        std::vector<std::string> out;
        for (const auto& line : lines)
            if (line.find("error loading") != std::string::npos || line.find("try loading") != std::string::npos)
                out.push_back(line);
        return out;
    }

    std::string root;
    static inline int counter = 0;
    TestLog log;
};

TEST_F(LoadRules, WithoutAnyFileBothChainsComeFromTheBuiltInRules)
{
    log.Mark();
    LoadFirewallRules();
    ExpectBuiltInChains(*FirewallRules::getHandle());
    // Both user files are tried, then both installation files, then the built-in texts. The
    // message pairs show this order.
    EXPECT_EQ(Relevant(log.Messages()),
              (std::vector<std::string>{"error loading Identificationchain", "error loading Commandchain",
                                        "try loading from program dir", "error loading Identificationchain",
                                        "error loading Commandchain", "try loading from memory"}));
}

TEST_F(LoadRules, EachChainComesFromItsOwnFirstSourceThatLoads)
{
    const std::string userRule = IdEntry("0", "anonym", "user-id");
    const std::string installCommand =
        CmdChain("<entry order='0' class='anonym' identification='install' request='.*' action='deny' interaction='none'/>");
    struct Case {
        const char* name;
        std::string userId, userCmd, installId, installCmd;
        std::string expectId, expectCmd;  // identification of the first rule, "" for an empty chain
    };
    // An empty chain with the right root loads, so it is kept and stops the fallback; both chains
    // end up empty. In the junk case, both chains fall through to the built-in rules, whose first
    // entries are ".*" and the maker pattern.
    const std::vector<Case> cases = {
        {"user identification, command from installation", IdChain(userRule), "", IdChain(IdEntry("0", "anonym", "inst")),
         installCommand, "user-id", "install"},
        {"root in other case counts as missing", "<identificationchain>" + userRule + "</identificationchain>", "",
         IdChain(IdEntry("0", "anonym", "inst")), installCommand, "inst", "install"},
        {"garbage command chain falls back to the installation copy", IdChain(userRule), "<Commandchain><entry",
         "", installCommand, "user-id", "install"},
        {"empty chain stops the fallback", IdChain(""), CmdChain(""), IdChain(userRule), installCommand, "", ""},
        {"nothing usable in the installation either: built-in", "junk", "junk", "junk", "junk", ".*", kMaker},
    };
    for (const Case& c : cases) {
        // SetUp is called again for each case, giving a new folder and new singletons. TearDown
        // runs only once, after the loop.
        SetUp();
        if (!c.userId.empty())
            User("Identificationchain.xml", c.userId);
        if (!c.userCmd.empty())
            User("Commandchain.xml", c.userCmd);
        if (!c.installId.empty())
            Install("Identificationchain.xml", c.installId);
        if (!c.installCmd.empty())
            Install("Commandchain.xml", c.installCmd);
        LoadFirewallRules();
        const FirewallRules& rules = *FirewallRules::getHandle();
        EXPECT_EQ(rules.identificationChain.empty() ? "" : rules.identificationChain[0].identification, c.expectId)
            << c.name;
        EXPECT_EQ(rules.commandChain.empty() ? "" : rules.commandChain[0].identification, c.expectCmd) << c.name;
    }
}

TEST_F(LoadRules, AChainLoadedFromTheUserFileIsNotReadAgain)
{
    User("Identificationchain.xml", IdChain(IdEntry("0", "anonym", "user-id")));
    log.Mark();
    LoadFirewallRules();
    // Only the command chain goes on to the installation folder and the built-in text. No
    // identification chain line is logged after the user file loaded.
    EXPECT_EQ(Relevant(log.Messages()),
              (std::vector<std::string>{"error loading Commandchain", "try loading from program dir",
                                        "error loading Commandchain", "try loading from memory"}));
    EXPECT_EQ(FirewallRules::getHandle()->identificationChain.at(0).identification, "user-id");
}

}  // namespace
