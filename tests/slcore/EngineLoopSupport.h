// Shared pieces of the processing-loop tests: a private main object, running
// one request through the loop and reading the answer, a recording fake
// command, and readers for the answer's parts.
#pragma once

#include <gtest/gtest.h>

#include <wx/debug.h>
#include <wx/defs.h>
#include <wx/dialog.h>

#include <memory>
#include <string>
#include <vector>

#include "securityLayer/base/EventQueue.h"
#include "securityLayer/app/MainObject.h"
#include "securityLayer/base/Notifications.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/FirewallRules.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"

namespace engine_test {

inline std::string FormHead(const std::string& contentType = "application/x-www-form-urlencoded")
{
    return "POST /http-security-layer-request HTTP/1.1\r\nHost: 127.0.0.1:3495\r\nContent-Type: " + contentType;
}

// An urlencoded form with the request document and further raw fields.
inline std::string Form(const std::string& xml, const std::string& more = "")
{
    std::string body = "XMLRequest=" + UrlEncode(xml);
    if (!more.empty())
        body += "&" + more;
    return body;
}

inline std::string Request(const std::string& element, const char* uri = "http://www.buergerkarte.at/namespaces/securitylayer/1.2#")
{
    return "<?xml version='1.0' encoding='UTF-8'?><sl:" + element + " xmlns:sl='" + uri + "'/>";
}

inline std::string ContentOf(const EventQueueResponse& answer)
{
    return std::string(answer.content.begin(), answer.content.end());
}

// The number in <sl:ErrorCode>, or -1 when the text is no error document.
inline int ErrorCodeOf(const std::string& text)
{
    const size_t at = text.find("<sl:ErrorCode>");
    if (at == std::string::npos || text.find("ErrorResponse") == std::string::npos)
        return -1;
    return std::atoi(text.c_str() + at + 14);
}

inline std::string ErrorInfoOf(const std::string& text)
{
    const size_t at = text.find("<sl:Info>");
    const size_t end = text.find("</sl:Info>");
    if (at == std::string::npos || end == std::string::npos)
        return "";
    return text.substr(at + 9, end - at - 9);
}

// The access rules the loop tests run under: every requester goes to the
// command chain, which lets InfoboxAvailable, NullOperation, GetProperties and
// GetStatus run without interaction and every other kind after the command's
// confirm question.
inline constexpr const char* kLoopTestIdentificationChain =
    "<Identificationchain><entry order='0' class='anonym' identification='.*' action='chain:command' "
    "interaction='none'/></Identificationchain>";
inline constexpr const char* kLoopTestCommandChain =
    "<Commandchain>"
    "<entry order='0' class='anonym' identification='.*' request='^(InfoboxAvailable|NullOperation|GetProperties|"
    "GetStatus)Request$' action='allow' interaction='none'/>"
    "<entry order='1' class='anonym' identification='.*' request='.*' action='allow' interaction='confirm'/>"
    "</Commandchain>";

inline void LoadLoopTestRules()
{
    FirewallRules::Destroy();
    FirewallRules* rules = FirewallRules::getHandle();
    rules->ReadIdentificationChainFromMem(kLoopTestIdentificationChain);
    rules->ReadCommandChainFromMem(kLoopTestCommandChain);
}

// The same decision without rules, for stages that record the decision step.
inline bool StandInAccessDecision(RequestData& data, iSecurityLayerCommand& command)
{
    switch (data.kind) {
    case InfoboxAvailableRequest:
    case NullOperationRequest:
    case GetPropertiesRequest:
    case GetStatusRequest:
        return command.Confirm(INTERACTION_NONE);
    default:
        return command.Confirm(INTERACTION_CONFIRM);
    }
}

// What happened to commands and stages, in order.
struct Recorder {
    std::vector<std::string> calls;
    void Add(const std::string& call) { calls.push_back(call); }
};

// A command that records each operation and fails (or starts the shutdown)
// at the operation it is told.
class FakeCommand : public iSecurityLayerCommand {
public:
    FakeCommand(Recorder& recorder, std::string failAt, int code, MainObject* main = nullptr,
                std::string shutdownAt = "", bool allowEmpty = false)
        : recorder(recorder), failAt(std::move(failAt)), code(code), main(main), shutdownAt(std::move(shutdownAt)),
          allowEmpty(allowEmpty)
    {
    }
    ~FakeCommand() override { recorder.Add("delete"); }

    bool Init(int mode, RequestData* record) override
    {
        data = record;
        return Step("Init:" + std::to_string(mode));
    }
    bool Parse() override { return Step("Parse"); }
    bool Check() override { return Step("Check"); }
    bool Work() override
    {
        if (!Step("Work"))
            return false;
        data->response = "<done/>";
        return true;
    }
    bool Release() override
    {
        recorder.Add("Release");
        return true;
    }
    bool Confirm(int interaction) override { return Step("Confirm:" + std::to_string(interaction)); }
    int NotifyDenied(int interaction) override
    {
        recorder.Add("NotifyDenied:" + std::to_string(interaction));
        return 0;
    }
    bool AllowEmptyCards() override
    {
        recorder.Add("AllowEmptyCards");
        return allowEmpty;
    }

private:
    bool Step(const std::string& name)
    {
        recorder.Add(name);
        if (main && name.rfind(shutdownAt, 0) == 0 && !shutdownAt.empty())
            main->bShutdown = true;
        if (!failAt.empty() && name.rfind(failAt, 0) == 0) {
            if (code)
                data->errorCode = code;
            return false;
        }
        return true;
    }

    Recorder& recorder;
    std::string failAt;
    int code;
    MainObject* main;
    std::string shutdownAt;
    bool allowEmpty;
    RequestData* data = nullptr;
};

// Toolkit assertions fail the test instead of showing an assertion dialog.
inline void FailOnAssert(const wxString& file, int line, const wxString&, const wxString& condition,
                         const wxString& message)
{
    ADD_FAILURE() << file.utf8_string() << ":" << line << ": " << condition.utf8_string() << " "
                  << message.utf8_string();
}

// A main object of its own for each test (its destructor also destroys the
// event queue) and a receiver of the notifications.
class LoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        previousAssertHandler = wxSetAssertHandler(&FailOnAssert);
        main = std::make_unique<MainObject>(nullptr);
        LoadLoopTestRules();
        // The request schemas of the build tree, as start-up loads them.
        SchemaCache::getHandle()->Initialize(TESSERA_BUILD_DIR + "/schema");
        SetNotificationSink([this](const NotificationData& shown) { notifications.push_back(shown.message.utf8_string()); });
    }
    void TearDown() override
    {
        SetNotificationSink({});
        main.reset();
        FirewallRules::Destroy();
        SchemaCache::Destroy();
        wxSetAssertHandler(previousAssertHandler);
    }

    // Queues a request, runs it through the loop and takes its answer.
    EventQueueResponse Run(const std::string& head, const std::string& body, bool isPost,
                           const SecurityLayerStages& stages, bool isSsl = false)
    {
        const int id = EventQueue::getHandle()->AddRequest(head, body, isSsl, isPost, 0);
        {
            SecurityLayerProcessor processor(main.get(), stages);
            std::vector<char> bytes(body.begin(), body.end());
            processor.doit(id, head, bytes, isPost, isSsl);
            EXPECT_TRUE(bytes.empty());
            processor._finish();
            EXPECT_EQ(processor.command, nullptr);
            EXPECT_EQ(processor.m_data, nullptr);
        }
        return EventQueue::getHandle()->TakeResponse(id);
    }

    EventQueueResponse Post(const std::string& body, const SecurityLayerStages& stages = DefaultSecurityLayerStages())
    {
        return Run(FormHead(), body, true, stages);
    }

    std::unique_ptr<MainObject> main;
    std::vector<std::string> notifications;
    wxAssertHandler_t previousAssertHandler = nullptr;
};

}  // namespace engine_test
