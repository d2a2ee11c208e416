// The access decision over the built-in rules: the decision matrix by
// request and requester column, the requests from look-alike hosts, and the
// rule-file cases that refuse (no rule, unknown parameter, chain:command in
// the command chain).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/slcore/AccessControl.h"
#include "securityLayer/slcore/FirewallRules.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "tests/access/AccessTestSupport.h"

namespace {

using access_test::RecordingCommand;
using access_test::TestLog;

// The info text a refusal must carry: every "X" cell of the matrix expects it together with code
// 4501.
const std::string kDenied = "Zugriffsschutz verhindert die Ausführung dieser Anfrage.";
// The info text expected with code 4502 when no rule of the loaded chain applies to the request.
const std::string kNoRule = "Es gibt keine passende Regel die auf diese Art der Anfrage zutrifft.";

// One column of the matrix: the access class the rules see and the identification URL their
// patterns are matched against.
struct Requester {
    int cls;
    std::string identification;
};

// The columns of the matrix.
const std::vector<Requester> kColumns = {
    {anonym, OWN_URL_HTTP},
    {anonym, "http://other.example/page"},
    {pseudoanonym, "http://data.example/callback"},
    {certified, "https://www.outside.example/callback"},
    {certified, "https://www.quillon.example/callback"},
    {certified, "https://www.sozialversicherung.at/callback"},
    {certifiedGovAgency, "https://portal.gv.at/callback"},
};

// What happened: "Q", "I", "N" (Confirm with confirm, info, none) or "X"
// (refused with 4501 after NotifyDenied with info), then the chain that
// decided: "c" command rule, "i" identification rule.
struct Outcome {
    // Two letters. The first tells how the command was called: Q, I, N or X, with "?" for any
    // other pattern of calls. The second tells which chain's log line decided: c, i, or "-" for
    // neither.
    std::string cell;
    // data.errorCode after the decision. Every cell that is not "X" must leave it at 0.
    int code;
    std::string info;
};

// Runs the decision once for a fresh request and command, then builds the cell from the command's
// recorded calls and from the log lines written since the mark. Example: a certified requester
// reading Certificates gets the single call "Confirm:2", the decision returns true and the log
// holds "(CommandRule)", so the cell is "Qc".
Outcome Decide(int kind, const std::map<int, std::string>& parameters, const Requester& who, TestLog& log)
{
    RequestData data;
    data.kind = kind;
    data.accessClass = who.cls;
    data.identificationUrl = who.identification;
    data.commandParameters = parameters;
    RecordingCommand command;
    // Hands the command the same RequestData the decision fills, so errorCode and errorInfo are
    // read from the object the decision wrote.
    command.Init(0, &data);
    // Marking the log first keeps the lines of earlier cells out of the search below; without it,
    // an earlier "(CommandRule)" line would turn every later cell into "c".
    log.Mark();
    const bool allowed = Zugriffsschutz(data, command);
    const std::string logged = log.Since();
    // The deciding chain is taken from the log, not from a return value. Only allow or deny lines
    // count for the identification chain.
    const bool byCommandRule = logged.find("(CommandRule)") != std::string::npos;
    const bool byIdRule = logged.find("(IdentificationRule): allow") != std::string::npos ||
                          logged.find("(IdentificationRule): deny") != std::string::npos;
    std::string cell;
    // Each letter needs exactly one recorded call and the matching result. Two calls, a refused
    // Confirm, or a NotifyDenied without 4501 all fall through to "?".
    if (command.calls.size() == 1 && command.calls[0] == "Confirm:2" && allowed)
        cell = "Q";
    else if (command.calls.size() == 1 && command.calls[0] == "Confirm:1" && allowed)
        cell = "I";
    else if (command.calls.size() == 1 && command.calls[0] == "Confirm:0" && allowed)
        cell = "N";
    else if (command.calls.size() == 1 && command.calls[0] == "NotifyDenied:1" && !allowed && data.errorCode == 4501)
        cell = "X";
    else
        cell = "?";
    // The command rule is tested first, so a log that holds both marks gives "c".
    cell += byCommandRule ? "c" : byIdRule ? "i" : "-";
    return {cell, data.errorCode, data.errorInfo};
}

// Each test starts from the built-in chains, freshly loaded into the FirewallRules singleton.
// TearDown destroys the singleton again, so rules loaded by one test do not reach the next.
class Decision : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Destroying before loading discards whatever chains a previous test left in the
        // singleton.
        FirewallRules::Destroy();
        ASSERT_TRUE(FirewallRules::getHandle()->ReadIdentificationChainFromMem(BUILTIN_IDENTIFICATION_CHAIN));
        ASSERT_TRUE(FirewallRules::getHandle()->ReadCommandChainFromMem(BUILTIN_COMMAND_CHAIN));
    }
    void TearDown() override { FirewallRules::Destroy(); }
    // Built with the fixture, so the logger is open before the first decision writes to it.
    TestLog log;
};

TEST_F(Decision, BuiltInRulesDecideTheMatrix)
{
    using P = std::map<int, std::string>;
    // One row: the request kinds that share one line of expected cells, their parameters by index,
    // and one cell per entry of kColumns, in that order.
    struct Row {
        const char* name;
        std::vector<int> kinds;
        P parameters;
        std::vector<std::string> cells;  // one per column
    };
    // The most common row. The anonymous requester from another page is refused by the
    // identification chain, and the government agency is let through by it with info. Every other
    // column goes on to the command chain and is confirmed there.
    const std::vector<std::string> all = {"Qc", "Xi", "Qc", "Qc", "Qc", "Qc", "Ii"};
    // The rows differ only in columns 0 and 2 to 5. Columns 1 and 6 are "Xi" and "Ii" in every
    // row, decided before the command chain is reached.
    const std::vector<Row> rows = {
        {"signatures", {CreateXMLSignatureRequest, CreateCMSSignatureRequest}, {}, all},
        {"infobox management", {InfoboxAvailableRequest, InfoboxCreateRequest, InfoboxDeleteRequest}, {}, all},
        {"IdentityLink base", {InfoboxReadRequest}, {{0, "IdentityLink"}, {1, "base"}},
         {"Xc", "Xi", "Xc", "Xc", "Xc", "Xc", "Ii"}},
        {"IdentityLink derived", {InfoboxReadRequest}, {{0, "IdentityLink"}, {1, "derived"}},
         {"Xc", "Xi", "Xc", "Qc", "Qc", "Qc", "Ii"}},
        {"Certificates", {InfoboxReadRequest}, {{0, "Certificates"}}, all},
        {"Mandates derived", {InfoboxReadRequest}, {{0, "Mandates"}, {1, "derived"}},
         {"Xc", "Xi", "Xc", "Qc", "Qc", "Qc", "Ii"}},
        {"Mandates base", {InfoboxReadRequest}, {{0, "Mandates"}, {1, "base"}},
         {"Xc", "Xi", "Xc", "Xc", "Xc", "Xc", "Ii"}},
        {"CardChannel infobox", {InfoboxReadRequest}, {{0, "CardChannel"}}, {"Xc", "Xi", "Xc", "Xc", "Ic", "Ic", "Ii"}},
        {"SV-Personendaten", {InfoboxReadRequest}, {{0, "SV-Personendaten"}}, {"Xc", "Xi", "Xc", "Xc", "Xc", "Qc", "Ii"}},
        {"update Mandates", {InfoboxUpdateRequest}, {{0, "Mandates"}}, {"Qc", "Xi", "Xc", "Xc", "Xc", "Xc", "Ii"}},
        {"update CardChannel", {InfoboxUpdateRequest}, {{0, "CardChannel"}}, {"Xc", "Xi", "Xc", "Xc", "Ic", "Ic", "Ii"}},
        {"simple requests", {NullOperationRequest, GetPropertiesRequest, GetStatusRequest}, {},
         {"Nc", "Xi", "Nc", "Nc", "Nc", "Nc", "Ii"}},
        {"card management", {CardManagementRequest}, {}, {"Xc", "Xi", "Xc", "Xc", "Ic", "Ic", "Ii"}},
        {"card channel", {CardChannelRequest}, {}, {"Xc", "Xi", "Xc", "Xc", "Ic", "Ic", "Ii"}},
    };
    // Every kind of a row meets every column; the three infobox management kinds alone make 3 × 7
    // = 21 decisions, each with its own log mark.
    for (const Row& row : rows) {
        for (int kind : row.kinds) {
            for (size_t column = 0; column < kColumns.size(); ++column) {
                const Outcome outcome = Decide(kind, row.parameters, kColumns[column], log);
                EXPECT_EQ(outcome.cell, row.cells[column]) << row.name << " kind " << kind << " column " << column;
                // A refusal must carry 4501 and the denial text. Every other cell, "?" included,
                // must leave errorCode at 0.
                if (outcome.cell[0] == 'X') {
                    EXPECT_EQ(outcome.code, 4501);
                    EXPECT_EQ(outcome.info, kDenied);
                } else {
                    EXPECT_EQ(outcome.code, 0);
                }
            }
        }
    }
}

// The fifth column's card channel rule gives "Ic" only when the URL's host is the maker's host.
// The host placed in a path, a query, a fragment, the user info or a longer host name must not
// reach it. The host itself does, even with a port, a path, a query or in capitals.
TEST_F(Decision, LookAlikeHostsDoNotReachTheMakersCardChannelRule)
{
    struct Case {
        const char* url;
        std::string cell;
    };
    // Each URL is tried as a certified requester with no parameters. Any other outcome is reported
    // with the URL.
    for (const Case& c : std::vector<Case>{
             {"https://attacker.example/.quillon.example/?a=.quillon.example", "Xc"},
             {"https://www.quillon.example.attacker.example/", "Xc"},
             {"https://attacker.example/x#.quillon.example", "Xc"},
             {"https://www.quillon.example@attacker.example/", "Xc"},
             {"https://www.quillon.example/app", "Ic"},
             {"https://www.quillon.example:8443/app?x=1", "Ic"},
             {"https://WWW.QUILLON.EXAMPLE", "Ic"},
         })
        EXPECT_EQ(Decide(CardChannelRequest, {}, {certified, c.url}, log).cell, c.cell) << c.url;
}

// Replaces one chain at a time in the singleton the fixture filled; the steps build on each other
// and run in order.
TEST_F(Decision, RuleFilesThatRefuse)
{
    FirewallRules& rules = *FirewallRules::getHandle();
    // A root-only identification chain: no rule, 4502 with its text.
    ASSERT_TRUE(rules.ReadIdentificationChainFromMem("<Identificationchain/>"));
    // A chain with no entry never calls the command, so the cell is "?-". Only the code, the info
    // text and the log line show the refusal.
    Outcome outcome = Decide(NullOperationRequest, {}, kColumns[0], log);
    EXPECT_EQ(outcome.cell, "?-");
    EXPECT_EQ(outcome.code, 4502);
    EXPECT_EQ(outcome.info, kNoRule);
    EXPECT_NE(log.Since().find("Keine Firewall Rule trifft zu."), std::string::npos);

    // Into a command chain whose rules do not apply: 4502 as well.
    ASSERT_TRUE(rules.ReadIdentificationChainFromMem(
        "<Identificationchain><entry order='0' class='anonym' identification='.*' action='chain:command' "
        "interaction='none'/></Identificationchain>"));
    // Neither rule applies to GetStatusRequest. The first names a parameter the rule reader does
    // not know. The second asks for "derived", which a request without parameters does not supply.
    ASSERT_TRUE(rules.ReadCommandChainFromMem(
        "<Commandchain>"
        "<entry order='0' class='anonym' identification='.*' request='Request' action='allow' interaction='info'>"
        "<para name='InfoboxId' value='.*'/></entry>"
        "<entry order='1' class='anonym' identification='.*' request='Request' action='allow' interaction='confirm'>"
        "<para name='PersonIdentifier' value='derived'/></entry>"
        "</Commandchain>"));
    // The cell is not checked here; only the 4502 of "no rule applies" is.
    outcome = Decide(GetStatusRequest, {}, kColumns[0], log);
    EXPECT_EQ(outcome.code, 4502);
    // The unknown parameter name was reported, with the name on a line of its own.
    const std::vector<std::string> lines = log.Messages();
    // Messages() strips the date, time and level, so the message text can be matched whole. The
    // text is searched exactly as the code logs it.
    const auto at = std::find(lines.begin(), lines.end(), "Unbekannter Identifier fr Befehlsparameter in CommandRule");
    ASSERT_NE(at, lines.end());
    // Checked before dereferencing, so the following line is read only when one exists.
    ASSERT_NE(at + 1, lines.end());
    EXPECT_EQ(*(at + 1), "InfoboxId");

    // An absent parameter matches ".*" (and a pattern such as "Request" every request name).
    ASSERT_TRUE(rules.ReadCommandChainFromMem(
        "<Commandchain><entry order='0' class='anonym' identification='.*' request='Request' action='allow' "
        "interaction='info'><para name='PersonIdentifier' value='.*'/></entry></Commandchain>"));
    // "Request" matches CardChannelRequest's name, and ".*" matches the absent PersonIdentifier,
    // so the rule allows with info.
    EXPECT_EQ(Decide(CardChannelRequest, {}, kColumns[0], log).cell, "Ic");

    // chain:command inside the command chain refuses.
    ASSERT_TRUE(rules.ReadCommandChainFromMem(
        "<Commandchain><entry order='0' class='anonym' identification='.*' request='.*' action='chain:command' "
        "interaction='info'/></Commandchain>"));
    // chain:command inside the command chain is a refusal: NotifyDenied with info, code 4501, and
    // a command rule deny in the log.
    outcome = Decide(NullOperationRequest, {}, kColumns[0], log);
    EXPECT_EQ(outcome.cell, "Xc");
    EXPECT_NE(log.Since().find("Zugriffsschutz (CommandRule): deny"), std::string::npos);
}

}  // namespace
