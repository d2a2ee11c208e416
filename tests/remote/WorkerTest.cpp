// The remote session worker against the scripted HTTPS command server: the
// messages it posts, how it reads the answers, and when the session ends.
// Card commands here meet no card (the consent question is answered No), so
// they fail with code 1 as a command server sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "libs/common/Constants.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/EngineHost.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/CurlTransfer.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/remote/QBIF.h"
#include "tests/app/server/ServerTestSupport.h"
#include "tests/remote/RemoteTestSupport.h"
#include "tests/support/DialogDriver.h"

using namespace remotetest;

namespace {

// An EngineHost with nothing added, passed to each QBIF as its owner; it lives only as long as the
// session built on it.
struct Host : EngineHost {};

// The exact first post of a session started for browser-1: statusCode 0 and a single result of
// type 0 carrying the client's name, version and protocolVersion 1. Tests compare it byte for
// byte, so member order and the absence of spaces matter.
const std::string FIRST_POST = "{\"statusCode\":0,\"errorMsg\":\"OK\",\"sessionId\":\"browser-1\",\"responses\":"
                               "[{\"type\":0,\"id\":0,\"client\":\"calyxSecurityLayer\",\"version\":\"1.6.0.1\","
                               "\"protocolVersion\":1}]}";
// A scenario round whose one command has type 3, the Stop of the log; appended after the rounds
// under test so every session has a defined end.
const std::string STOP = "{\"json\": {\"statusCode\": 0, \"commands\": [{\"id\": 99, \"type\": 3}]}}";

std::string Round(const std::string& commands, const std::string& extra = "")
{
    // extra is spliced in verbatim before the commands, so it must begin with a comma. Example: a
    // null command with id 1 gives {"json": {"statusCode": 0, "commands": [{"id": 1, "type":
    // 10}]}}.
    return "{\"json\": {\"statusCode\": 0" + extra + ", \"commands\": [" + commands + "]}}";
}

// An answer whose one NullOperation command carries a member "x" of
// `levels` nested openings of `open` around a 0, then their closings.
std::string Nested(int levels, const std::string& open, const std::string& close)
{
    std::string x;
    // Two levels of "[" and "]" build [[0]]; two of "{\"a\":" and "}" build {"a":{"a":0}}.
    for (int i = 0; i < levels; ++i) x += open;
    x += "0";
    for (int i = 0; i < levels; ++i) x += close;
    return "{\"statusCode\": 0, \"commands\": [{\"id\": 1, \"type\": 10, \"x\": " + x + "}]}";
}

// A round that answers text as it stands.
std::string BodyRound(const std::string& text)
{
    std::string escaped;
    // Escapes only what would end or break the scenario's JSON string: a newline becomes \n, and a
    // quote or backslash gets a leading backslash. Every other character, carriage returns and
    // tabs included, is copied as it is.
    for (char c : text) {
        if (c == '\n') {
            escaped += "\\n";
            continue;
        }
        if (c == '"' || c == '\\') escaped += '\\';
        escaped += c;
    }
    // The body key carries the answer as a string, unlike the json value that Round builds. This
    // lets the worker receive text that is no JSON or that keeps its own spacing.
    return "{\"body\": \"" + escaped + "\"}";
}

testsupport::DialogStep Consent(const std::string& answer)
{
    // The title is anchored at both ends, so only a dialog titled exactly Card access matches; it
    // is answered with the given button.
    testsupport::DialogStep step = testsupport::Answer(answer, "consent question");
    step.title = "^Card access$";
    return step;
}

testsupport::DialogStep MaybeConsent(const std::string& answer)
{
    // Optional, so that the default steps of RunSession also fit sessions whose answers bring no
    // command and therefore ask nothing.
    return testsupport::Optional(Consent(answer));
}

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    // Each search restarts one character past the last hit, so overlapping matches count:
    // Count("aaa", "aa") is 2.
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// One ScriptedServer and one CA folder are shared across the suite. Each RunSession leaves the
// session's log lines, the browser answer and the dialog records in members for the test body to
// check.
class WorkerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        servertest::OpenTestLog();
        // pki is created once; the server makes ca.pem there on first use, and every session
        // trusts it.
        pki = servertest::MakeFolder("pki");
    }
    // The shared server is stopped after the last test. TearDown clears the CA file per test, so
    // trust set by RunSession does not carry into a test that sets none.
    static void TearDownTestSuite() { server.reset(); }
    void TearDown() override { SetHTTPClientCAFile(""); }

    // Runs one session for sessionId against a server playing scenario, its
    // dialogs answered by steps (by default the consent question, when it
    // comes, with Yes); the redirect stored for the browser (empty when none)
    // goes to redirect, the whole answer stored for it to answer.
    std::vector<Posted> RunSession(const std::string& scenario, std::string* redirect = nullptr,
                                   const std::string& sessionId = "browser-1", const std::string& host = "127.0.0.1",
                                   std::vector<testsupport::DialogStep> steps = {MaybeConsent("yes")})
    {
        // One server plays the sessions one after the other: a session
        // leaves nothing under way when it ends.
        if (!server)
            server = std::make_unique<ScriptedServer>("[" + scenario + "]", pki);
        else
            EXPECT_TRUE(server->Play("[" + scenario + "]"));
        // This is checked after both branches: a server that never started keeps port -1, and
        // Running reports that.
        EXPECT_TRUE(server->Running());
        // Trusts the scripted server's test CA for this session's HTTPS calls.
        SetHTTPClientCAFile(pki + "/ca.pem");
        // host lets a test reach the same server under another name, such as localhost, whose
        // certificate is checked differently from 127.0.0.1.
        const std::string url = server->Url("/cmd?x=1", host);
        // Queues a QUEUED_QBIF request for the command URL under sessionId and takes it straight
        // back off the queue. The id check makes sure the request run is the one just added, so
        // Worker can be called directly on this thread.
        const int id = EventQueue::getHandle()->AddRequest(sessionId, std::string_view(url), true, false,
                                                           QUEUED_QBIF);
        EventQueueRequest request;
        EXPECT_TRUE(EventQueue::getHandle()->TakeRequest(request));
        EXPECT_EQ(request.id, id);
        Host owner;
        // A fresh QBIF per call, owned by the local Host; both end when RunSession returns.
        QBIF session(&owner);
        // LogMark and LogSinceMark bracket the worker run, so log holds only this session's lines
        // even though the suite writes to one log.
        servertest::LogMark();
        {
            // The records are read inside the block, while the script that answered the dialogs
            // still exists.
            testsupport::DialogScript script(std::move(steps));
            session.Worker(request);
            dialogs = script.Records();
        }
        log = servertest::LogSinceMark();
        answer = EventQueue::getHandle()->TakeResponse(id);
        // Only a Redirect status yields an address; any other status leaves the redirect empty.
        if (redirect) *redirect = answer.status == EventQueueResponse::Redirect ? answer.text : "";
        EventQueue::getHandle()->Abandon(id);
        // Posts covers this scenario alone, because both the constructor and Play start the
        // recording afresh.
        return server->Posts();
    }

    static std::string pki;
    static std::unique_ptr<ScriptedServer> server;
    std::string log;
    EventQueueResponse answer;
    std::vector<testsupport::DialogRecord> dialogs;
};

std::string WorkerTest::pki;
std::unique_ptr<ScriptedServer> WorkerTest::server;

// One round holds a redirect, a Stop and a null operation. The only post is the start result, so
// Stop ends the session without reporting its round. The redirect still reaches the browser, and
// the later null operation still runs.
TEST_F(WorkerTest, FirstPostCarriesTheStartResultAndStopEndsWithoutAnotherPost)
{
    std::string redirect;
    auto posts = RunSession(Round("{\"id\": 1, \"type\": 4, \"url\": \"https://127.0.0.1/done?a=1\"},"
                                  "{\"id\": 2, \"type\": 3}, {\"id\": 3, \"type\": 10}"),
                            &redirect);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].body, FIRST_POST);
    EXPECT_EQ(posts[0].path, "/cmd?x=1");
    EXPECT_EQ(posts[0].Header("User-Agent"), "citizen-card-environment/1.2 calyxSecurityLayer/1.6.0");
    EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
    EXPECT_EQ(redirect, "https://127.0.0.1/done?a=1");
    // The commands after Stop still run in its round.
    EXPECT_NE(log.find("QBIF:Worker Command: Read Null Operation"), std::string::npos);
    EXPECT_NE(log.find("QBIF:Worker destroy pkcs11"), std::string::npos);
}

TEST_F(WorkerTest, TheServersSessionIdIsAdoptedAndResultsArePostedInOrder)
{
    // The answer's sessionId server-7 replaces browser-1 in the next post. The command whose id is
    // a string is dropped and logged, and the other two are reported in the order they ran.
    auto posts = RunSession(Round("{\"id\": 5, \"type\": 10, \"sleep\": 1}, {\"id\": \"x\", \"type\": 10},"
                                  "{\"id\": 6, \"type\": 4, \"url\": \"https://127.0.0.1/x\"}",
                                  ", \"sessionId\": \"server-7\"") +
                            "," + STOP);
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[1].body, "{\"statusCode\":0,\"errorMsg\":\"OK\",\"sessionId\":\"server-7\",\"responses\":"
                             "[{\"type\":10,\"id\":5},{\"type\":4,\"id\":6}]}");
    EXPECT_NE(log.find("QBIF:ParseResponse error command missing id"), std::string::npos);
}

TEST_F(WorkerTest, AnswersThatEndTheSession)
{
    struct Case {
        std::string round;
        std::string logged;
    };
    const Case cases[] = {
        {"{\"json\": {\"statusCode\": 1, \"commands\": []}}",
         "QBIF:ParseResponse error response statuscode is not ok: 1"},
        {"{\"json\": {\"commands\": []}}", "QBIF:ParseResponse error response statuscode is not ok: -1"},
        // JSON, but no object: no statusCode either
        {"{\"json\": [1, 2]}", "QBIF:ParseResponse error response statuscode is not ok: -1"},
        {"{\"body\": \"5\"}", "QBIF:ParseResponse error response statuscode is not ok: -1"},
        {Round("{\"id\": 1, \"type\": 10}, {\"id\": 2, \"type\": 12}"), "QBIF:RequestActionFromServer error parse"},
        {"{\"body\": \"{\\\"statusCode\\\": 0, \\\"commands\\\": [\"}", "QBIF:ParseResponse error parse response to json"},
        {"{\"json\": {\"statusCode\": 0, \"commands\": {}}}", "QBIF:ParseResponse error commands os not an array"},
        {"{\"json\": {\"statusCode\": 0}}", "QBIF:ParseResponse error commands os not an array"},
        {"{\"body\": \"" + std::string(100000, '[') + "\"}", "QBIF:ParseResponse error parse response to json"},
        // Well-formed but nested far too deeply, in a member of a command.
        {BodyRound(Nested(20000, "[", "]")), "QBIF:ParseResponse error parse response to json"},
        {BodyRound(Nested(20000, "{\"a\":", "}")), "QBIF:ParseResponse error parse response to json"},
    };
    // Each case is a fresh session on the same server. The answer after the start post ends it, so
    // the trailing STOP round is never fetched and only one post is made.
    for (const Case& c : cases) {
        auto posts = RunSession(c.round + "," + STOP);
        EXPECT_EQ(posts.size(), 1u) << c.logged;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.logged;
        EXPECT_NE(log.find("QBIF:Worker error RequestActionFromServer"), std::string::npos) << c.logged;
        // No command runs, even when a valid one comes before the fault, as in the type 12 case:
        // the whole answer is refused rather than parsed up to the error.
        EXPECT_EQ(log.find("QBIF:Worker Command:"), std::string::npos) << c.logged;
    }
}

TEST_F(WorkerTest, CommandsWithMissingFieldsAreLeftOutAndLogged)
{
    struct Case {
        std::string command;
        std::string logged;
        std::string result;  // what the next post reports for it; "" when left out
    };
    const Case cases[] = {
        {"{\"id\": 1, \"type\": 4}", "QBIF:ParseResponse error redirect command missing url", ""},
        {"{\"id\": 1, \"type\": 4, \"url\": 5}", "QBIF:ParseResponse error redirect command missing url", ""},
        {"{\"id\": 1, \"type\": 6}", "QBIF:ParseResponse error apdu command missing apdus or it is no array", ""},
        {"{\"id\": 1, \"type\": 7, \"toBeSignedB64\": [], \"refUrl\": [], \"format\": \"\", \"hashAlg\": \"\"}",
         "QBIF:ParseResponse error sign command missing keyId or it is no int", ""},
        {"{\"id\": 1, \"type\": 7, \"keyId\": 0, \"refUrl\": [], \"format\": \"\", \"hashAlg\": \"\"}",
         "QBIF:ParseResponse error sign command missing toBeSignedB64 or it is no array", ""},
        {"{\"id\": 1, \"type\": 7, \"keyId\": 0, \"toBeSignedB64\": [], \"format\": \"\", \"hashAlg\": \"\"}",
         "QBIF:ParseResponse error sign command missing refUrl or it is no array", ""},
        {"{\"id\": 1, \"type\": 7, \"keyId\": 0, \"toBeSignedB64\": [], \"refUrl\": [], \"hashAlg\": \"\"}",
         "QBIF:ParseResponse error sign command missing format or it is no string", ""},
        {"{\"id\": 1, \"type\": 7, \"keyId\": 0, \"toBeSignedB64\": [], \"refUrl\": [], \"format\": \"\"}",
         "QBIF:ParseResponse error sign command missing hashAlg or it is no string", ""},
        {"{\"id\": 1, \"type\": 8, \"keyId\": \"0\"}",
         "QBIF:ParseResponse error read certificate command missing keyId or it is no int", ""},
        {"7", "QBIF:ParseResponse error commands content is not an object", ""},
        {"{\"id\": 1}", "QBIF:ParseResponse error command missing type", ""},
        // Bad APDU elements keep the command, with that APDU at its defaults.
        {"{\"id\": 1, \"type\": 6, \"apdus\": [5]}", "QBIF:ParseResponse error apdu is no object",
         "{\"type\":6,\"id\":1,\"results\":[{\"result\":\"\",\"sw\":\"\",\"rc\":-2}]}"},
        {"{\"id\": 1, \"type\": 6, \"apdus\": [{\"cmd\": 1}]}", "QBIF:ParseResponse error apdu.cmd missing it is no string",
         "{\"type\":6,\"id\":1,\"results\":[{\"result\":\"\",\"sw\":\"\",\"rc\":-2}]}"},
    };
    for (const Case& c : cases) {
        // A null operation after it shows the round went on.
        // A command that is kept is not run: a refused Sign before it ends
        // the round, so that it reports its defaults.
        const std::string refusedSign = "{\"id\": 0, \"type\": 7, \"keyId\": 0, \"toBeSignedB64\": [], "
                                        "\"refUrl\": [], \"format\": \"\", \"hashAlg\": \"\"}, ";
        // A kept command is preceded by the refused Sign. For the apdus [5] case the round is Sign
        // id 0, the APDU command id 1 and the null id 2, and the report lists the Sign result, the
        // APDU result with its defaults and the null, in that order.
        auto posts = RunSession(Round((c.result.empty() ? "" : refusedSign) + c.command + ", {\"id\": 2, \"type\": 10}") +
                                "," + STOP);
        // Two posts: the start result and this round's report; the STOP round then ends the
        // session without another post.
        ASSERT_EQ(posts.size(), 2u) << c.command;
        EXPECT_NE(log.find(c.logged), std::string::npos) << c.command;
        if (c.result.empty()) {
            // Only the null operation is reported, so the faulty command was dropped without
            // ending its round.
            EXPECT_EQ(posts[1].body, "{\"statusCode\":0,\"errorMsg\":\"OK\",\"sessionId\":\"browser-1\","
                                     "\"responses\":[{\"type\":10,\"id\":2}]}")
                << c.command;
        } else {
            // This is a search rather than a comparison, since only the responses part is fixed by
            // the case.
            EXPECT_NE(posts[1].body.find("\"responses\":[{\"type\":7,\"id\":0,\"signatureB64\":[],\"signingCert\":\"\"}," +
                                         c.result + ",{\"type\":10,\"id\":2}]"),
                      std::string::npos)
                << c.command << " " << posts[1].body;
        }
    }
}

TEST_F(WorkerTest, TheSessionEndsOnceMoreThanAHundredCommandsRan)
{
    // nulls(61, 60) makes one round of null operations with ids 61 to 120, separated by commas
    // with none leading.
    auto nulls = [](int first, int count) {
        std::string list;
        for (int i = first; i < first + count; ++i)
            list += (i > first ? "," : "") + std::string("{\"id\": ") + std::to_string(i) + ", \"type\": 10}";
        return Round(list);
    };
    std::string oneEach;
    // oneEach joins 150 rounds of one null operation each, ids 1 to 150, into one scenario list.
    for (int i = 1; i <= 150; ++i) oneEach += (i > 1 ? "," : "") + nulls(i, 1);
    struct Case {
        std::string note;
        std::string rounds;
        size_t posts;
    };
    // Expected posts: with 105 in one round the cap is hit before that round is reported, leaving
    // only the start post. Two rounds of 60 give the start post and the first round's report, and
    // the cap falls in the second round. With rounds of one, the start post and 100 reports make
    // 101, and the 101st command ends the session.
    const Case cases[] = {
        {"one round of 105", nulls(1, 105), 1},
        {"two rounds of 60", nulls(1, 60) + "," + nulls(61, 60), 2},
        // A server that keeps the session going one command at a time.
        {"150 rounds of one", oneEach, 101},
    };
    for (const Case& c : cases) {
        auto posts = RunSession(c.rounds + "," + STOP);
        EXPECT_EQ(posts.size(), c.posts) << c.note;
        // Exactly 101 null operations run in every case, however the rounds split them: the break
        // comes once more than a hundred have run.
        EXPECT_EQ(Count(log, "QBIF:Worker Command: Read Null Operation"), 101u) << c.note;
        EXPECT_EQ(Count(log, "QBIF:Worker round counter reached -> break"), 1u) << c.note;
        const size_t cap = log.find("QBIF:Worker round counter reached -> break");
        // The cleanup must be logged after the break. When the break line is missing, which the
        // count check already reports, the search starts at 0 instead of npos.
        EXPECT_NE(log.find("QBIF:Worker destroy pkcs11", cap == std::string::npos ? 0 : cap), std::string::npos)
            << c.note;
        // Because the cap ends the session first, the closing STOP is never reached.
        EXPECT_EQ(log.find("QBIF:Worker Command: Stop"), std::string::npos) << c.note;
    }
}

// Calls ParseResponse directly and reads the commands it kept. In the member, 29 levels are
// accepted and 30 refused, for arrays and objects alike. 200000 levels are refused too, including
// alternating arrays and objects.
TEST(JsonDepthTest, AnswersDeeperThanTheLimitAreRefusedWithoutRecursion)
{
    struct Case {
        std::string text;
        bool parsed;
    };
    // The command's member adds to the three levels of the answer itself.
    const Case cases[] = {
        {Nested(29, "[", "]"), true},
        {Nested(29, "{\"a\":", "}"), true},
        {Nested(30, "[", "]"), false},
        {Nested(30, "{\"a\":", "}"), false},
        {Nested(200000, "[", "]"), false},
        {Nested(200000, "[{\"b\":", "}]"), false},
    };
    Host owner;
    for (const Case& c : cases) {
        // A fresh session per case, so commands holds only what this parse kept: one command when
        // accepted, none when refused.
        QBIF session(&owner);
        EXPECT_EQ(session.ParseResponse(c.text), c.parsed) << c.text.size();
        EXPECT_EQ(session.commands.size(), c.parsed ? 1u : 0u) << c.text.size();
        // The log takes the text as it is, however deep.
        EXPECT_EQ(QBIF::RedactForLog(c.text), c.text) << c.text.size();
    }
}

TEST_F(WorkerTest, ServerErrorBringsTheDialogAndRetryPostsTheSameBody)
{
    std::vector<Posted> posts;
    // The steps are strict: the error dialog must come first, and its Retry repeats the start post
    // unchanged. The consent question follows, before STOP runs.
    posts = RunSession("{\"status\": 500}, " + STOP, nullptr, "browser-1", "127.0.0.1",
                       {testsupport::Dismiss<CommErrorDialog>(std::to_string(CommErrorDialog::ID_BUTTON_RETRY), "retry"),
                        Consent("yes")});
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_EQ(posts[0].body, FIRST_POST);
    EXPECT_EQ(posts[1].body, FIRST_POST);
    EXPECT_NE(log.find("QBIF:ServerCallWithRetry http statuscode from server 500"), std::string::npos);

    // The server drops the connection instead of answering, and Cancel gives up. The session ends
    // after its single post, and no consent step is given.
    posts = RunSession("{\"close\": true}, " + STOP, nullptr, "browser-1", "127.0.0.1",
                       {testsupport::Dismiss<CommErrorDialog>(std::to_string(CommErrorDialog::ID_BUTTON_CANCEL),
                                                              "give up")});
    EXPECT_EQ(posts.size(), 1u);
    EXPECT_NE(log.find("QBIF:RequestActionFromServer error in call to server"), std::string::npos);
}

TEST_F(WorkerTest, TheConsentQuestionComesBeforeTheFirstCommandOfAnyKind)
{
    struct Case {
        std::string note;
        std::string rounds;
        std::string answer;
        size_t posts;
        size_t commandsRun;
    };
    // A long sleep on the first command; since No ends the session before anything runs, the test
    // never waits for it.
    const std::string nap = "{\"id\": 1, \"type\": 10, \"sleep\": 59999}";
    // With No, only the start post is made and nothing runs. In the yes case, 3 posts are the
    // start and the reports of both rounds, and 4 commands run: three null operations and the
    // closing Stop.
    const Case cases[] = {
        // A No ends the session before anything runs, the long wait included.
        {"no before a null operation", Round(nap + ", {\"id\": 2, \"type\": 8, \"keyId\": 0}"), "no", 1, 0},
        {"no before a redirect", Round("{\"id\": 1, \"type\": 4, \"url\": \"https://127.0.0.1/x\"}"), "no", 1, 0},
        {"no before a stop", STOP, "no", 1, 0},
        // A Yes is asked once for the whole session.
        {"yes, two rounds", Round("{\"id\": 1, \"type\": 10}, {\"id\": 2, \"type\": 10}") + "," +
                                Round("{\"id\": 3, \"type\": 10}"),
         "yes", 3, 4},
    };
    for (const Case& c : cases) {
        // Consent is strict here, so every case must ask; the size check also catches a second
        // question in the two-round yes case.
        auto posts = RunSession(c.rounds + "," + STOP, nullptr, "browser-1", "127.0.0.1", {Consent(c.answer)});
        EXPECT_EQ(posts.size(), c.posts) << c.note;
        ASSERT_EQ(dialogs.size(), 1u) << c.note;
        EXPECT_EQ(dialogs[0].title, "Card access") << c.note;
        EXPECT_EQ(Count(log, "QBIF:Worker Command:"), c.commandsRun) << c.note;
        EXPECT_NE(log.find("QBIF:Worker destroy pkcs11"), std::string::npos) << c.note;
    }
    // A session whose answers bring no command asks nothing.
    RunSession("{\"json\": {\"statusCode\": 1, \"commands\": []}}", nullptr, "browser-1", "127.0.0.1", {});
    EXPECT_TRUE(dialogs.empty());
}

TEST_F(WorkerTest, RedirectsGoToTheBrowserOnlyAsHttpOrHttpsAndARefusalAnswersAtOnce)
{
    struct Case {
        const char* url;  // as written in the JSON text
        const char* redirect;  // "" when refused
        const char* logged;    // the address in "QBIF:Worker Command: Redirect to "
    };
    // url is pasted into the JSON text, so \\r\\n in the literal reaches the parser as the escape
    // \r\n and arrives as a real CR LF. Such addresses are refused and logged with %0D%0A, and a
    // tab with %09. Spaces, brackets and an upper-case scheme pass. Other schemes, and http:
    // followed by a single slash, are refused.
    const Case cases[] = {
        {"https://127.0.0.1/done", "https://127.0.0.1/done", "https://127.0.0.1/done"},
        {"http://127.0.0.1/done?a=1", "http://127.0.0.1/done?a=1", "http://127.0.0.1/done?a=1"},
        {"HTTP://127.0.0.1/", "HTTP://127.0.0.1/", "HTTP://127.0.0.1/"},
        // whatever else a URL may spell
        {"http://[::1]:8080/", "http://[::1]:8080/", "http://[::1]:8080/"},
        {"https://127.0.0.1/a(b)/{c}<d>", "https://127.0.0.1/a(b)/{c}<d>", "https://127.0.0.1/a(b)/{c}<d>"},
        {"https://127.0.0.1/a b", "https://127.0.0.1/a b", "https://127.0.0.1/a b"},
        {"https://127.0.0.1/a\\r\\nSet-Cookie: x", "", "https://127.0.0.1/a%0D%0ASet-Cookie: x"},
        {"https://127.0.0.1/a\\tb", "", "https://127.0.0.1/a%09b"},
        {"javascript:alert(1)", "", "javascript:alert(1)"},
        {"data:text/html,x", "", "data:text/html,x"},
        {"file:///etc/passwd", "", "file:///etc/passwd"},
        {"ftp://127.0.0.1/x", "", "ftp://127.0.0.1/x"},
        {"http:/127.0.0.1/", "", "http:/127.0.0.1/"},
    };
    for (const Case& c : cases) {
        // Starts as unset, so a refusal must overwrite it with an empty string, which shows that
        // RunSession set it.
        std::string redirect = "unset";
        auto posts = RunSession(Round(std::string("{\"id\": 1, \"type\": 4, \"url\": \"") + c.url + "\"}") + "," + STOP,
                                &redirect);
        // Two posts in every case: refused or not, the round is still reported.
        EXPECT_EQ(posts.size(), 2u) << c.url;
        EXPECT_EQ(redirect, c.redirect) << c.url;
        // the address is logged, a refused one too, never with a line break
        EXPECT_NE(log.find(std::string("QBIF:Worker Command: Redirect to ") + c.logged + "\n"), std::string::npos)
            << c.url << log;
        // The pointed-to character is zero for an empty redirect, that is, for the refused cases.
        if (*c.redirect) {
            EXPECT_EQ(log.find("QBIF:Worker redirect refused"), std::string::npos) << c.url;
        } else {
            EXPECT_NE(log.find("QBIF:Worker redirect refused"), std::string::npos) << c.url;
            // The browser is told at once, not left to wait for the end of the session.
            EXPECT_EQ(answer.status, EventQueueResponse::Raw) << c.url;
            // rfind from position 0 tests that the raw answer starts with the 400 status line.
            EXPECT_EQ(answer.text.rfind("HTTP/1.1 400 Bad Request\r\n", 0), 0u) << c.url << answer.text;
        }
    }
}

TEST_F(WorkerTest, TheLogHoldsNoSessionIdApduOrResultValues)
{
    // Both session ids share the word secret. The posted body must carry the server's id, while
    // the whole session log must not contain that word at all.
    auto posts = RunSession(Round("{\"id\": 1, \"type\": 10}", ", \"sessionId\": \"srv-secret-4711\"") + "," + STOP,
                            nullptr, "browser-secret-0815");
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(posts[1].body.find("srv-secret-4711"), std::string::npos);
    EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST(RedactForLogTest, TextsAreLoggedAsTheyCameWithOnlyTheSecretValuesReplaced)
{
    struct Case {
        std::string text;
        std::string logged;
    };
    // Values of sessionId, result, idLink and cmd become their length, so 00200081 is logged as <8
    // characters>. sw values and non-string values stay. The unterminated s-1 is masked as 3
    // characters and gets a closing quote. CR, LF and byte 1 are written as \r, \n and \x01.
    const Case cases[] = {
        {"{\"sessionId\":\"abc\",\"responses\":[{\"results\":[{\"result\":\"9000\",\"sw\":\"9000\"}],"
         "\"idLink\":\"QUJD\"}],\"commands\":[{\"apdus\":[{\"cmd\":\"0020\"}]}]}",
         "{\"sessionId\":\"<3 characters>\",\"responses\":[{\"results\":[{\"result\":\"<4 characters>\","
         "\"sw\":\"9000\"}],\"idLink\":\"<4 characters>\"}],\"commands\":[{\"apdus\":[{\"cmd\":\"<4 characters>\"}]}]}"},
        // The server's own spacing and order stay.
        {"{ \"statusCode\" : 0,  \"commands\" : [ {\"type\": 6, \"id\": 1, \"apdus\": [{\"cmd\" :  \"00200081\"}]} ] }",
         "{ \"statusCode\" : 0,  \"commands\" : [ {\"type\": 6, \"id\": 1, \"apdus\": [{\"cmd\" :  \"<8 characters>\"}]} ] }"},
        // A name written with escapes is the same name; a string that is
        // no value of a secret name stays.
        {"{\"c\\u006dd\":\"0020\",\"x\":\"cmd\",\"cmd\":5,\"y\":\"a\\\"b\"}",
         "{\"c\\u006dd\":\"<4 characters>\",\"x\":\"cmd\",\"cmd\":5,\"y\":\"a\\\"b\"}"},
        // Text that is no JSON is logged too, masked as far as it goes.
        {"{not json \"cmd\": \"00200081\", \"sessionId\": \"s-1", "{not json \"cmd\": \"<8 characters>\", \"sessionId\": \"<3 characters>\""},
        {"", ""},
        // Line breaks and other control characters cannot start a line of their own.
        {"{\"statusCode\": 0,\r\n \"commands\": []}\n2031-01-01 ERROR forged\x01",
         "{\"statusCode\": 0,\\r\\n \"commands\": []}\\n2031-01-01 ERROR forged\\x01"},
    };
    for (const Case& c : cases) EXPECT_EQ(QBIF::RedactForLog(c.text), c.logged) << c.text;
}

TEST_F(WorkerTest, TheExchangedTextsAndAnUnreadableAnswerAreLogged)
{
    const std::string answer = "{ \"statusCode\": 0,\n  \"commands\": [ {\"id\": 1, \"type\": 10} ] }";
    // The first answer is a null operation; the second is an HTML page, and its parse failure ends
    // the session without a STOP round.
    auto posts = RunSession(BodyRound(answer) + "," + BodyRound("<html>Bad \"cmd\": \"00200081\"</html>"));
    ASSERT_EQ(posts.size(), 2u);
    EXPECT_NE(log.find("QBIF:ServerCallWithRetry to server: " + QBIF::RedactForLog(posts[0].body)), std::string::npos)
        << log;
    EXPECT_NE(log.find("QBIF:ServerCallWithRetry to server: " + QBIF::RedactForLog(posts[1].body)), std::string::npos)
        << log;
    // The answer is logged as it came, with its newline written as \n.
    EXPECT_NE(log.find("QBIF:ServerCallWithRetry from server: { \"statusCode\": 0,\\n  \"commands\": [ {\"id\": 1, "
                       "\"type\": 10} ] }"),
              std::string::npos)
        << log;
    const size_t refused = log.find("QBIF:ParseResponse error parse response to json");
    ASSERT_NE(refused, std::string::npos) << log;
    // Searched from the refusal onward, so the masked page must be logged with the parse error or
    // after it.
    EXPECT_NE(log.find("<html>Bad \"cmd\": \"<8 characters>\"</html>", refused), std::string::npos) << log;
    EXPECT_EQ(log.find("00200081"), std::string::npos) << log;
}

TEST_F(WorkerTest, AServerWhoseCertificateIsRefusedGetsNoPost)
{
    // localhost is checked (only 127.0.0.1 is exempt); its certificate's
    // issuer is not in the store, so the user is asked.
    const int saved = SettingsStore::getHandle()->ssl_cant_verify_action;
    // The saved value is restored at the end of the test; only EXPECT checks come in between, so
    // the restore always runs.
    SettingsStore::getHandle()->ssl_cant_verify_action = 2;
    std::vector<Posted> posts;
    // The certificate is refused, so nothing is posted and the command URL is logged as rejected.
    posts = RunSession(STOP, nullptr, "browser-1", "localhost", {testsupport::Answer("no", "certificate question")});
    EXPECT_TRUE(posts.empty());
    EXPECT_NE(log.find("QBIF::CheckCommandUrl command url invalid or no cert"), std::string::npos);
    // Accepted, the posts go to the checked key.
    posts = RunSession(STOP, nullptr, "browser-1", "localhost",
                       {testsupport::Answer("yes", "certificate question"), Consent("yes")});
    EXPECT_EQ(posts.size(), 1u);
    SettingsStore::getHandle()->ssl_cant_verify_action = saved;
}

TEST(RefUrlTest, OnlyTheAllowedOriginsFollowedByAPathPass)
{
    struct Case {
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"https://a.example/x", false},                     // 19 characters: too short
        {"https://www.quillon.example", true},
        {"https://www.quillon.example/sign?x=1", true},
        {"HTTPS://WWW.Quillon.Example/", true},
        {"https://sign.quillon.example?doc=1", true},
        {"https://bku.quillon.example#top", true},
        {"https://www.quillon.example.evil.net/", false},   // prefix bypass
        {"https://www.quillon.example:8443/", false},       // other port
        {"https://www.quillon.example@evil.net/", false},   // user info
        {"http://www.quillon.example/", false},
        {"https://card.quillon.exampl/", false},
    };
    // Addresses shorter than 20 characters are refused outright. Allowed https hosts match
    // regardless of case when followed by the end of the address or by /, ? or #. A longer host, a
    // port, user info, plain http or a different host is refused.
    for (const Case& c : cases) EXPECT_EQ(QBIF::CheckRefUrl(c.address), c.allowed) << c.address;
    // Names are matched regardless of case; sha384 gives the same value as SHA256, and sha1 gives
    // 0.
    EXPECT_EQ(QBIF::HashAlgorithmFromName("SHA256"), 3);
    EXPECT_EQ(QBIF::HashAlgorithmFromName("sha384"), 3);
    EXPECT_EQ(QBIF::HashAlgorithmFromName("Sha512"), 4);
    EXPECT_EQ(QBIF::HashAlgorithmFromName("sha1"), 0);
}

}  // namespace
