/*
 * Runs one remote card session. A command server at an HTTPS address sends lists of card commands
 * as JSON, and the session runs them on the card through the PKCS#11 layer and posts the results
 * back with its next request. Worker drives the loop: CheckCommandUrl pins the server's
 * certificate, then each round BuildClientMessage and ServerCallWithRetry send the previous
 * results, ParseResponse replaces the shared commands list, and the WorkOn methods fill each
 * command's result fields. HasConsent asks the user at most once and keeps the answer, and
 * Checkpoint ends the work once shutdown is reported. JSON is parsed and written with depth limits
 * and explicit stacks, and logged bodies have the string values of secret names replaced by their
 * lengths.
 */
#include "securityLayer/remote/QBIF.h"

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <rapidjson/document.h>
#include <rapidjson/encodedstream.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <wx/app.h>
#include <wx/intl.h>
#include <wx/string.h>
#include <wx/utils.h>

#include "libs/base64/Base64.h"
#include "libs/common/HttpHelpers.h"
#include "libs/common/StringHelpers.h"
#include "libs/logging/LibLogging.h"
#include "libs/slcertificate/slCertificate.h"
#include "platform/Registry.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/EventQueue.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/certnet/DomainCheck.h"
#include "securityLayer/certnet/HTTPClient.h"
#include "securityLayer/remote/QuillonBkuRequestHandler.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "securityLayer/token/binding/PKCS11Factory.h"
#include "securityLayer/token/viewer/SecureViewerQuillonInterface.h"

namespace {

// Cap on commands run in one Worker call, counted across all rounds; the check follows each
// command, so the 101st command to run is the last.
constexpr int MAX_EXECUTED_COMMANDS = 100;
// How often a NullOperation's wait gives the toolkit a turn and looks for
// shutdown.
constexpr std::chrono::milliseconds NAP_TURN{20};
// Value of CommErrorDialog::ShowModal that means the user chose to try again; any other value
// gives up the call.
constexpr int COMM_ERROR_RETRY = 5103;
// Sent as the User-Agent header on every post to the command server.
const char* const USER_AGENT = "citizen-card-environment/1.2 calyxSecurityLayer/1.6.0";
// Address prefixes CheckRefUrl accepts when the machine registry gives no QbifRefOrigins list.
const char* const DEFAULT_REF_ORIGINS[] = {"https://www.quillon.example", "https://sign.quillon.example",
                                           "https://bku.quillon.example", "https://card.quillon.example"};

// Thin wrappers over the shared logger; LogDebug is only called after DebugLinesWritten, so
// nothing is redacted or built when debug lines are off.
void LogError(const std::string& text)
{
    Logger::getHandle()->Error(text);
}

void LogDebug(const std::string& text)
{
    Logger::getHandle()->Debug(text);
}

// Deepest nesting of objects and arrays a command server's answer may have;
// the protocol itself needs five levels.
constexpr unsigned MAX_JSON_DEPTH = 32;

// True only when the logger is enabled, its level is 4 or higher and its output is open; callers
// test it before calling RedactForLog, which walks the whole body.
bool DebugLinesWritten()
{
    const Logger* logger = Logger::getHandle();
    return logger->enabled && logger->level >= 4 && logger->IsOpen();
}

// Forwards the reader's events into a document and stops the parse at
// nesting deeper than MAX_JSON_DEPTH.
class DepthLimitedHandler {
public:
    explicit DepthLimitedHandler(rapidjson::Document& document_) : document(document_) {}

    bool Null() { return document.Null(); }
    bool Bool(bool b) { return document.Bool(b); }
    bool Int(int i) { return document.Int(i); }
    bool Uint(unsigned i) { return document.Uint(i); }
    bool Int64(int64_t i) { return document.Int64(i); }
    bool Uint64(uint64_t i) { return document.Uint64(i); }
    bool Double(double d) { return document.Double(d); }
    bool RawNumber(const char* text, rapidjson::SizeType length, bool copy)
    {
        return document.RawNumber(text, length, copy);
    }
    bool String(const char* text, rapidjson::SizeType length, bool copy)
    {
        return document.String(text, length, copy);
    }
    bool Key(const char* text, rapidjson::SizeType length, bool copy) { return document.Key(text, length, copy); }
    // Enter counts the level before the document sees the bracket; returning false makes the
    // reader stop with an error, so 32 nested brackets parse and the 33rd fails the whole text.
    bool StartObject() { return Enter() && document.StartObject(); }
    bool EndObject(rapidjson::SizeType count)
    {
        // An end event only follows a start that succeeded, so depth never drops below zero.
        --depth;
        return document.EndObject(count);
    }
    bool StartArray() { return Enter() && document.StartArray(); }
    bool EndArray(rapidjson::SizeType count)
    {
        --depth;
        return document.EndArray(count);
    }

private:
    bool Enter() { return ++depth <= MAX_JSON_DEPTH; }

    rapidjson::Document& document;
    // Current nesting level, zero outside any object or array.
    unsigned depth = 0;
};

// Parses text into document with the iterative reader (deep nesting costs
// no stack) and the depth limit. False for a syntax error or a text nested
// too deeply; the document is then not to be used.
bool ParseJson(const std::string& text, rapidjson::Document& document)
{
    // Populate returns the document, not the outcome, so the generator records the reader's result
    // here for the caller.
    bool parsed = false;
    auto generator = [&](rapidjson::Document& target) {
        DepthLimitedHandler handler(target);
        rapidjson::MemoryStream memory(text.data(), text.size());
        rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> stream(memory);
        rapidjson::Reader reader;
        parsed = !reader.Parse<rapidjson::kParseIterativeFlag>(stream, handler).IsError();
        return parsed;
    };
    document.Populate(generator);
    return parsed;
}

// Writes value to writer with an explicit stack instead of recursion.
void WriteJson(const rapidjson::Value& root, rapidjson::Writer<rapidjson::StringBuffer>& writer)
{
    struct Frame {
        const rapidjson::Value* value;
        rapidjson::SizeType next;
    };
    // One frame per object or array still open; next is the index of the child to write next.
    // Example for [1,{"a":2}]: the array frame writes 1, then the object, whose own frame writes
    // "a":2 and closes with EndObject(1); back in the array frame index 2 equals the size, so
    // EndArray(2) closes it.
    std::vector<Frame> open;
    auto write = [&](const rapidjson::Value& value) {
        switch (value.GetType()) {
        case rapidjson::kNullType: writer.Null(); break;
        case rapidjson::kFalseType: writer.Bool(false); break;
        case rapidjson::kTrueType: writer.Bool(true); break;
        case rapidjson::kStringType: writer.String(value.GetString(), value.GetStringLength()); break;
        case rapidjson::kNumberType:
            // Double is tested first so a number read with a fraction stays a double; the integer
            // tests go from narrow to wide, and each value takes the first writer call that fits.
            if (value.IsDouble())
                writer.Double(value.GetDouble());
            else if (value.IsInt())
                writer.Int(value.GetInt());
            else if (value.IsUint())
                writer.Uint(value.GetUint());
            else if (value.IsInt64())
                writer.Int64(value.GetInt64());
            else
                writer.Uint64(value.GetUint64());
            break;
        case rapidjson::kObjectType:
            writer.StartObject();
            // Frames hold pointers into root; the tree is only read during the walk, so they stay
            // valid.
            open.push_back({&value, 0});
            break;
        case rapidjson::kArrayType:
            writer.StartArray();
            open.push_back({&value, 0});
            break;
        }
    };
    write(root);
    while (!open.empty()) {
        const rapidjson::Value& value = *open.back().value;
        // The index is read and then advanced; when it equals the child count the container is
        // closed with that count and its frame dropped.
        const rapidjson::SizeType index = open.back().next++;
        if (value.IsObject()) {
            if (index == value.MemberCount()) {
                writer.EndObject(index);
                open.pop_back();
                continue;
            }
            const auto& member = value.MemberBegin()[index];
            writer.Key(member.name.GetString(), member.name.GetStringLength());
            write(member.value);
        } else {
            if (index == value.Size()) {
                writer.EndArray(index);
                open.pop_back();
                continue;
            }
            write(value[index]);
        }
    }
}

// Returns the compact text of root as one string; the buffer may hold NUL bytes from strings, so
// the size is passed explicitly.
std::string WriteJson(const rapidjson::Value& root)
{
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    WriteJson(root, writer);
    return std::string(buffer.GetString(), buffer.GetSize());
}

// Names whose string values RedactForLog replaces by their length. The match is exact and
// case-sensitive on the decoded key, so an escaped key still counts.
bool IsSecretName(const std::string& name)
{
    return name == "cmd" || name == "result" || name == "idLink" || name == "sessionId";
}

// The JSON string token that begins at text[at] (a quote): its end (one past
// the closing quote, or the end of the text when it is not closed) and its
// decoded value (escapes resolved; \u escapes as UTF-8).
size_t ReadStringToken(const std::string& text, size_t at, std::string& value)
{
    value.clear();
    // Starts after the opening quote; the decoded value is built in parallel with the raw scan.
    size_t i = at + 1;
    while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\') {
            value += text[i++];
            continue;
        }
        // A backslash as the last character ends the token; the returned end is then the text's
        // size.
        if (++i >= text.size()) break;
        const char escape = text[i++];
        switch (escape) {
        case 'b': value += '\b'; break;
        case 'f': value += '\f'; break;
        case 'n': value += '\n'; break;
        case 'r': value += '\r'; break;
        case 't': value += '\t'; break;
        case 'u': {
            unsigned code = 0;
            size_t digits = 0;
            // Up to four hex digits are read; fewer are taken as found, so a digit run cut short
            // at an x becomes the code of the digits before it, and the x is read as an ordinary
            // character.
            for (; digits < 4 && i < text.size() && std::isxdigit(static_cast<unsigned char>(text[i])); ++digits, ++i)
                code = code * 16 + static_cast<unsigned>(std::isdigit(static_cast<unsigned char>(text[i]))
                                                             ? text[i] - '0'
                                                             : (std::tolower(static_cast<unsigned char>(text[i])) - 'a' + 10));
            // Encoded as UTF-8 by size. Example: code 0xE9 is below 0x800, giving 0xC0|3 = 0xC3
            // and 0x80|0x29 = 0xA9.
            if (code < 0x80) {
                value += static_cast<char>(code);
            } else if (code < 0x800) {
                value += static_cast<char>(0xC0 | (code >> 6));
                value += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                value += static_cast<char>(0xE0 | (code >> 12));
                value += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                value += static_cast<char>(0x80 | (code & 0x3F));
            }
            break;
        }
        // A quote, backslash, slash or any other escaped character is kept as itself.
        default: value += escape; break;
        }
    }
    // Example: for a text made of a quote, a, b and a quote read from 0, the loop stops at the
    // closing quote at 3 and 4 is returned.
    return i < text.size() ? i + 1 : i;
}

// Appends text to out with control characters written as escapes, so that
// text from a server can neither break a log line nor forge one.
void AppendPrintable(std::string& out, const std::string& text, size_t from, size_t to)
{
    // Hex digits for the \x escape of other control characters, so byte 0x1B is written as \x1B;
    // bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable.
    static const char digits[] = "0123456789ABCDEF";
    for (size_t i = from; i < to; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
}

// Expected hash length of a HashAlgorithm code.
size_t HashLength(int hashAlgorithm)
{
    // Codes as HashAlgorithmFromName gives them: 0 for sha1 needs 20 bytes, 4 for sha512 needs 64,
    // and any other code, 3 included, needs 32.
    switch (hashAlgorithm) {
    case 0: return 20;
    case 4: return 64;
    default: return 32;
    }
}

}  // namespace

// owner is handed to the shutdown check and is not owned by this object.
QBIF::QBIF(EngineHost* owner_) : owner(owner_) {}

QBIF::~QBIF()
{
    // The certificate pinned by CheckCommandUrl is owned here; CheckCommandUrl frees the previous
    // one before replacing it, so each is freed once.
    if (serverCertificate) X509_free(serverCertificate);
}

bool QBIF::Checkpoint()
{
    // After shutdown has been seen, Checkpoint neither yields nor asks again and stays false. With
    // no application object there is no yield, and the onlyIfNeeded flag skips a yield already in
    // progress.
    if (!shutdownSeen) {
        if (wxTheApp) wxSafeYield(nullptr, true);
        if (SecurityLayerProcessor::CheckShutdown(owner, nullptr)) shutdownSeen = true;
    }
    return !shutdownSeen;
}

void QBIF::Nap(std::chrono::milliseconds length)
{
    // A turn for the toolkit and a look for shutdown every NAP_TURN.
    const auto end = std::chrono::steady_clock::now() + length;
    // Example: a nap of 50 ms sleeps 20, 20 and 10 ms with a Checkpoint before each, and ends
    // early as soon as shutdown is seen.
    while (Checkpoint()) {
        const auto left = end - std::chrono::steady_clock::now();
        if (left <= std::chrono::steady_clock::duration::zero()) break;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(left, NAP_TURN));
    }
}

void QBIF::Worker(const EventQueueRequest& request)
{
    // The request's head carries the session id and its body the command address; its id names the
    // waiting browser request that a redirect or response answers.
    sessionId = request.head;
    commandUrl.assign(request.body.begin(), request.body.end());
    requestId = request.id;
    // A refused address ends the call before any session cache or PKCS#11 work, so there is
    // nothing to clean up.
    if (!CheckCommandUrl()) {
        LogError("QBIF:Worker error check command url - ssl problem?");
        return;
    }
    commands.clear();
    // The first request reports this seed command, because BuildClientMessage asks every command
    // in the list for its result.
    commands.push_back(std::make_shared<QBIF_Command_StartFromSession>());
    int executedCommands = 0;
    SessionCache::getHandle()->StartSession();
    // CheckCommandUrl ran before StartSession, so the pinned certificate is added to the cache
    // again inside the session.
    if (serverCertificate) SessionCache::getHandle()->AddCertificate(GetHostFromUrl(commandUrl), serverCertificate);

    // Carries the code of the failing command of a round into the next request's statusCode; zero
    // means every command of the round succeeded.
    int lastResult = 0;
    bool stop = false;
    bool ended = false;
    while (!stop && !ended) {
        if (!Checkpoint()) break;
        // Posts the results of the previous round and replaces commands with the server's new
        // list.
        if (!RequestActionFromServer(lastResult)) {
            LogError("QBIF:Worker error RequestActionFromServer");
            break;
        }
        if (!Checkpoint()) break;
        // The last result was posted: this round starts afresh.
        lastResult = 0;
        // A nonzero result skips the rest of the round; those commands are not run.
        for (const std::shared_ptr<QBIF_Commands>& command : commands) {
            if (lastResult != 0) break;
            // Nothing a server sends runs, and nothing holds the program,
            // before the user has agreed to the session; a No ends it.
            if (!HasConsent()) {
                ended = true;
                break;
            }
            switch (command->type) {
            case QBIF_STOP:
                Logger::getHandle()->Message("QBIF:Worker Command: Stop");
                // The round runs to its end, but no further request is posted, so results of
                // commands after the Stop are not sent.
                stop = true;
                break;
            case QBIF_REDIRECT: {
                const std::string& url = static_cast<QBIF_Command_Redirect&>(*command).url;
                Logger::getHandle()->Message("QBIF:Worker Command: Redirect to " +
                                             QuillonBkuRequestHandler::LoggableAddress(url));
                // An accepted address becomes the waiting request's redirect; the session then
                // carries on with the next command.
                if (QuillonBkuRequestHandler::IsAcceptableQbifRedirect(url)) {
                    EventQueue::getHandle()->SetRedirect(requestId, url);
                } else {
                    LogError("QBIF:Worker redirect refused: not an HTTP or HTTPS address that fits into a header");
                    // The waiting browser learns it at once instead of
                    // waiting for an answer that will not come.
                    EventQueue::getHandle()->SetResponse(
                        requestId, QuillonBkuRequestHandler::BuildQbifResponse("400 Bad Request", "", ""),
                        std::string_view());
                }
                break;
            }
            case QBIF_RESET_CARD:
                Logger::getHandle()->Message("QBIF:Worker Command: Reset Card");
                lastResult = WorkOnResetCard(static_cast<QBIF_Command_ResetCard&>(*command));
                break;
            case QBIF_APDU_COMMAND:
                Logger::getHandle()->Message("QBIF:Worker Command: APDU Command");
                lastResult = WorkOnAPDUCommand(static_cast<QBIF_Command_APDUCommand&>(*command));
                break;
            case QBIF_SIGN:
                Logger::getHandle()->Message("QBIF:Worker Command: Sign");
                lastResult = WorkOnSign(static_cast<QBIF_Command_Sign&>(*command));
                break;
            case QBIF_READ_CERTIFICATE:
                Logger::getHandle()->Message("QBIF:Worker Command: Read Certificate");
                lastResult = WorkOnReadCertificate(static_cast<QBIF_Command_ReadCertificate&>(*command));
                break;
            case QBIF_READ_ID_LINK:
                Logger::getHandle()->Message("QBIF:Worker Command: Read IdLInk");
                lastResult = WorkOnReadIdLink(static_cast<QBIF_Command_ReadIdLink&>(*command));
                break;
            case QBIF_NULL_OPERATION: {
                Logger::getHandle()->Message("QBIF:Worker Command: Read Null Operation");
                const int sleep = static_cast<QBIF_Command_NullOperation&>(*command).sleep;
                // Only waits strictly between 0 and 60000 ms are taken; 60000 itself or a negative
                // value gives no wait.
                if (sleep > 0 && sleep < 60000) Nap(std::chrono::milliseconds(sleep));
                break;
            }
            case QBIF_CHIP_ID:
                Logger::getHandle()->Message("QBIF:Worker Command: Read Chip Id");
                lastResult = WorkOnChipId(static_cast<QBIF_Command_ChipId&>(*command));
                break;
            default:
                break;
            }
            // Checked after every command, so a shutdown during a long card operation ends the
            // session before the next one.
            if (!Checkpoint()) {
                ended = true;
                break;
            }
            // A server may keep a session going only for so many commands:
            // past the cap the session ends, so that the queue serves others.
            if (++executedCommands > MAX_EXECUTED_COMMANDS) {
                LogError("QBIF:Worker round counter reached -> break");
                ended = true;
                break;
            }
        }
    }
    if (shutdownSeen) Logger::getHandle()->Message("QBIF:Worker session ended by shutdown");
    // Runs on every exit from the loop, shutdown and server failure included; PKCS#11 is torn down
    // before the session cache ends.
    LogError("QBIF:Worker destroy pkcs11");
    Quillon::PKCS11Factory::Destroy();
    SessionCache::getHandle()->EndSession();
}

// The order is scheme, then certificate load, then domain check; any failure refuses the address.
bool QBIF::CheckCommandUrl()
{
    const std::string host = GetHostFromUrl(commandUrl);
    if (!IsHttpsUrl(commandUrl)) {
        LogError("QBIF::CheckCommandUrl command url must be HTTPS");
        return false;
    }
    X509* certificate = LoadServerCertificate(commandUrl, host);
    if (!certificate) {
        // Only the local machine may go unchecked.
        if (host == "127.0.0.1") return true;
        LogError("QBIF::CheckCommandUrl command url invalid or no cert");
        return false;
    }
    SessionCache::getHandle()->AddCertificate(host, certificate);
    const Quillon::slCertificate checked(certificate);
    // On a failed domain check the loaded certificate is freed here and serverCertificate keeps
    // its previous value.
    if (!DomainCheck(host, &checked)) {
        X509_free(certificate);
        LogError("QBIF::CheckCommandUrl command url invalid or no cert");
        return false;
    }
    // The old pin is freed before the new one is stored, so this object holds only one
    // certificate.
    if (serverCertificate) X509_free(serverCertificate);
    serverCertificate = certificate;
    return true;
}

std::string QBIF::BuildClientMessage(int lastResult) const
{
    // Builds {"statusCode":n,"errorMsg":...,"sessionId":...,"responses":[...]}, with each command
    // appending its own entries; lastResult 2 gives errorMsg ERROR.
    rapidjson::Document message(rapidjson::kObjectType);
    auto& allocator = message.GetAllocator();
    message.AddMember("statusCode", lastResult, allocator);
    message.AddMember("errorMsg", rapidjson::StringRef(lastResult == 0 ? "OK" : "ERROR"), allocator);
    // The session id is copied into the document's allocator, so the message does not depend on
    // the member's buffer.
    message.AddMember("sessionId",
                      rapidjson::Value(sessionId.c_str(), static_cast<rapidjson::SizeType>(sessionId.size()),
                                       allocator),
                      allocator);
    rapidjson::Value responses(rapidjson::kArrayType);
    for (const auto& command : commands) command->AppendResult(allocator, responses);
    message.AddMember("responses", responses, allocator);
    return WriteJson(message);
}

bool QBIF::RequestActionFromServer(int lastResult)
{
    const std::string body = BuildClientMessage(lastResult);
    std::string answer;
    if (!ServerCallWithRetry(body, answer)) {
        LogError("QBIF:RequestActionFromServer error in call to server");
        return false;
    }
    if (!ParseResponse(answer)) {
        LogError("QBIF:RequestActionFromServer error parse response");
        return false;
    }
    return true;
}

// Example: {"cmd":"abc","x":1} is logged as {"cmd":"<3 characters>","x":1}; the count is that of
// the decoded bytes.
std::string QBIF::RedactForLog(const std::string& text)
{
    // A walk over the tokens, not a parse: the text is logged as it came,
    // also when it is no JSON or nested too deeply for the reader, with only
    // the string values of the secret names replaced.
    std::string out;
    out.reserve(text.size());
    std::string token;
    std::string name;           // the last string token, a name when ":" follows
    bool lastWasString = false;
    bool secretValue = false;   // the next token is the value of a secret name
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const size_t end = ReadStringToken(text, i, token);
            if (secretValue) {
                out += "\"<" + std::to_string(token.size()) + " characters>\"";
            } else {
                AppendPrintable(out, text, i, end);
            }
            secretValue = false;
            lastWasString = true;
            name = token;
            i = end;
            continue;
        }
        if (c == ':') {
            // Only a string directly after a secret name and its colon is hidden; a number, object
            // or array there resets the flag, and its contents are logged as they are.
            secretValue = lastWasString && IsSecretName(name);
        } else if (!std::isspace(static_cast<unsigned char>(c))) {
            secretValue = false;
        }
        // Whitespace keeps lastWasString, so a name and colon with spaces between them still mark
        // the next value.
        if (!std::isspace(static_cast<unsigned char>(c))) lastWasString = false;
        AppendPrintable(out, text, i, i + 1);
        ++i;
    }
    return out;
}

bool QBIF::ServerCallWithRetry(const std::string& body, std::string& answer)
{
    // The body is logged once, before the first attempt, not on each retry.
    if (DebugLinesWritten()) LogDebug("QBIF:ServerCallWithRetry to server: " + RedactForLog(body));
    for (;;) {
        // A new client per attempt, so headers and the pin are set up afresh each time.
        HTTPClient client;
        client.settings = SettingsStore::getHandle();
        client.SetUrl(commandUrl);
        // The certificate from CheckCommandUrl, still owned by this object; the client is
        // destroyed within this iteration.
        client.pinnedCertificate = serverCertificate;
        client.AddHeader("User-Agent", USER_AGENT);
        client.AddHeader("Content-Type", "application/json");
        std::string head;
        std::vector<unsigned char> content;
        if (client.PostString(body, head, content)) {
            // All line breaks become spaces so GetHttpStatusCode sees one line; a head of
            // "HTTP/1.1 200 OK", CR LF and a header becomes "HTTP/1.1 200 OK" followed by a space
            // and that header.
            std::string flat = StrReplaceAll(StrReplaceAll(StrReplaceAll(head, "\r\n", " "), "\n", " "), "\r", " ");
            const int status = GetHttpStatusCode(flat);
            // Only 200 counts as success; any other status, other 2xx included, leads to the
            // dialog.
            if (status == 200) {
                answer.assign(content.begin(), content.end());
                if (DebugLinesWritten())
                    LogDebug("QBIF:ServerCallWithRetry from server: " + RedactForLog(answer));
                return true;
            }
            LogError("QBIF:ServerCallWithRetry http statuscode from server " + std::to_string(status));
        }
        // A session of an application that is shutting down asks nothing more.
        if (!Checkpoint()) return false;
        // The loop ends only on success, on shutdown or when the user does not choose to try
        // again.
        CommErrorDialog dialog(commandUrl);
        if (dialog.ShowModal() != COMM_ERROR_RETRY) return false;
    }
}

bool QBIF::ParseResponse(const std::string& text)
{
    // Cleared first, so a refused response leaves an empty list, and Worker stops on the false
    // return.
    commands.clear();
    rapidjson::Document document;
    if (!ParseJson(text, document)) {
        LogError("QBIF:ParseResponse error parse response to json");
        if (DebugLinesWritten()) LogDebug(RedactForLog(text));
        return false;
    }
    // JSON that is no object has no statusCode: -1.
    int statusCode = -1;
    if (document.IsObject()) {
        auto status = document.FindMember("statusCode");
        if (status != document.MemberEnd() && status->value.IsInt()) statusCode = status->value.GetInt();
        auto server = document.FindMember("sessionId");
        // An absent or empty sessionId from the server keeps the current one; it is taken even
        // when statusCode is not 0.
        if (server != document.MemberEnd() && server->value.IsString() && server->value.GetStringLength() > 0)
            sessionId.assign(server->value.GetString(), server->value.GetStringLength());
    }
    if (statusCode != 0) {
        LogError("QBIF:ParseResponse error response statuscode is not ok: " + std::to_string(statusCode));
        return false;
    }
    // The document is an object here, since a statusCode of 0 can only come from one.
    auto list = document.FindMember("commands");
    if (list == document.MemberEnd() || !list->value.IsArray()) {
        LogError("QBIF:ParseResponse error commands os not an array");
        return false;
    }
    bool result = true;
    // Elements that are not objects or lack an integer id or type are skipped without failing the
    // response; an unknown type makes it fail while the other commands are still parsed.
    for (const auto& element : list->value.GetArray()) {
        if (!element.IsObject()) {
            LogError("QBIF:ParseResponse error commands content is not an object");
            continue;
        }
        auto id = element.FindMember("id");
        if (id == element.MemberEnd() || !id->value.IsInt()) {
            LogError("QBIF:ParseResponse error command missing id");
            continue;
        }
        auto type = element.FindMember("type");
        if (type == element.MemberEnd() || !type->value.IsInt()) {
            LogError("QBIF:ParseResponse error command missing type");
            continue;
        }
        const int kind = type->value.GetInt();
        // Valid types run from QBIF_STOP to QBIF_CHIP_ID inclusive; for example type 99 makes
        // ParseResponse return false, and Worker ends the session.
        if (kind < QBIF_STOP || kind > QBIF_CHIP_ID) {
            LogError("QBIF:ParseResponse unknown command type " + std::to_string(kind));
            result = false;
            continue;
        }
        // A null command from ParseQbifCommand drops the element without an error.
        if (auto command = ParseQbifCommand(element, id->value.GetInt(), kind)) commands.push_back(command);
    }
    return result;
}

bool QBIF::HasConsent()
{
    // 0 means not yet asked, 1 allowed and 2 refused; the answer holds for the rest of this
    // object's life.
    if (consent == 0) {
        const wxString host = wxString::FromUTF8(GetHostFromUrl(commandUrl));
        const bool yes = AskYesNo(
            wxString::Format(_("The server %s wants to use your card in this session (read certificates and "
                               "personal data, send card commands). Do you allow it?"),
                             host),
            _("Card access"));
        consent = yes ? 1 : 2;
        if (!yes) LogError("QBIF: the user refused card access for this session");
    }
    return consent == 1;
}

// Closes an open session when empty cards are allowed, then opens one on a slot chosen without
// asking the user; the result comes from InitSelectSlotOpenSession alone, and its error code and
// text are dropped.
bool QBIF::PrepareCardSession()
{
    Quillon::PKCS11Factory* factory = Quillon::PKCS11Factory::getHandle(false);
    if (factory->Init()) {
        if (factory->sessionOpen && factory->allowEmptyCards) factory->CloseSession();
        if (!factory->sessionOpen && factory->p11 && factory->SelectSlotWithoutUserInteraction(false))
            factory->OpenSession();
    }
    int errorCode = 0;
    std::string errorText;
    return Quillon::InitSelectSlotOpenSession(errorCode, errorText, false);
}

int QBIF::WorkOnReadCertificate(QBIF_Command_ReadCertificate& command)
{
    // Returns 1 without consent or card session, 2 when no certificate could be read and 0 on
    // success; keyId 0 selects the qualified certificate.
    if (!HasConsent() || !PrepareCardSession()) {
        LogError("QBIF:WorkOnReadCertificate error init pkcs11");
        return 1;
    }
    X509* certificate = nullptr;
    auto* p11 = Quillon::PKCS11Factory::getHandle(false)->p11;
    if (!p11 || !p11->ReadX509Certificate(command.keyId == 0, &certificate) || !certificate) {
        LogError("QBIF:WorkOnReadCertificate error read certificate");
        return 2;
    }
    // The certificate is encoded before it is freed.
    command.certificate = Quillon::slCertificate(certificate).ToBase64();
    X509_free(certificate);
    return 0;
}

int QBIF::WorkOnReadIdLink(QBIF_Command_ReadIdLink& command)
{
    if (!HasConsent() || !PrepareCardSession()) {
        LogError("QBIF:WorkOnReadCertificate error init pkcs11");
        return 1;
    }
    std::vector<unsigned char> raw;
    auto* p11 = Quillon::PKCS11Factory::getHandle(false)->p11;
    // A failed read gives code 3; the raw bytes are sent as Base64.
    if (!p11 || !p11->ReadPersRaw(raw)) {
        LogError("QBIF:WorkOnReadCertificate error read certificate");
        return 3;
    }
    Base64Encode(raw, command.idLink);
    return 0;
}

int QBIF::WorkOnResetCard(QBIF_Command_ResetCard& command)
{
    if (!HasConsent() || !PrepareCardSession()) {
        LogError("QBIF:WorkOnReadCertificate error init pkcs11");
        return 1;
    }
    // The reset's answer is stored as atr for the result sent in the next round.
    command.atr = Quillon::PKCS11Factory::getHandle(false)->p11->ResetCard();
    return 0;
}

int QBIF::WorkOnChipId(QBIF_Command_ChipId& command)
{
    if (!HasConsent() || !PrepareCardSession()) {
        LogError("QBIF:WorkOnChipId error init pkcs11");
        return 1;
    }
    auto* p11 = Quillon::PKCS11Factory::getHandle(false)->p11;
    // How the serial is read depends on the card type: detect it first when
    // it is not known yet.
    if (p11 && p11->m_CardType == 0) p11->DetectCardType();
    if (!p11 || !p11->GetChipIdString(command.chipId)) {
        LogError("QBIF:WorkOnChipId error read chip serial");
        return 2;
    }
    // The type detected above, or the one already known, is reported with the serial.
    command.chipType = p11->m_CardType;
    return 0;
}

int QBIF::WorkOnAPDUCommand(QBIF_Command_APDUCommand& command)
{
    if (!HasConsent() || !PrepareCardSession()) {
        LogError("QBIF:WorkOnAPDUCommand error init pkcs11");
        return 1;
    }
    auto* p11 = Quillon::PKCS11Factory::getHandle(false)->p11;
    // Each APDU gets its own rc; one failure does not stop the others, and the method returns 0
    // even then.
    for (ApduExchange& apdu : command.apdus) {
        std::string response;
        // A failed send is turned into an empty answer, so it takes the short-output path below.
        if (!p11->SendAPDUHex(apdu.cmd, response)) response.clear();
        if (response.size() < 4) {
            LogError("QBIF::WorkOnAPDUCommand - wrong output length");
            apdu.rc = -1;
            continue;
        }
        // The last four hex characters are the status word: an answer of 6F009000 gives result
        // 6F00 and sw 9000.
        apdu.result = response.substr(0, response.size() - 4);
        apdu.sw = response.substr(response.size() - 4);
        // The expected word is compared, ignoring case, only when it has exactly four characters;
        // any other length accepts any status word.
        if (apdu.expectedSW.size() == 4 && StrCompareNoCase(apdu.expectedSW, apdu.sw, 0) != 0) {
            LogError("QBIF::WorkOnAPDUCommand -  wrong return code");
            apdu.rc = -1;
        } else {
            apdu.rc = 0;
        }
    }
    return 0;
}

// Case-insensitive; sha512 gives 4, sha1 gives 0, any other name, the empty one included, gives 3.
int QBIF::HashAlgorithmFromName(const std::string& name)
{
    if (StrCompareNoCase(name, "sha512", 0) == 0) return 4;
    if (StrCompareNoCase(name, "sha1", 0) == 0) return 0;
    return 3;
}

// The registry list is split on spaces; an absent value or an empty list falls back to the
// built-in prefixes.
std::vector<std::string> QBIF::AllowedRefOrigins()
{
    std::vector<std::string> origins;
    if (auto configured = platform::Registry::Machine()->ReadText(kProductKey, "QbifRefOrigins"))
        origins = StrSplit(*configured, " ");
    if (origins.empty()) origins.assign(std::begin(DEFAULT_REF_ORIGINS), std::end(DEFAULT_REF_ORIGINS));
    return origins;
}

bool QBIF::CheckRefUrl(const std::string& address)
{
    // Addresses of 21 characters or fewer are refused before any prefix is tried.
    if (address.size() <= 21) {
        LogError("ref to short " + address);
        return false;
    }
    for (const std::string& origin : AllowedRefOrigins()) {
        if (origin.empty() || address.size() < origin.size()) continue;
        if (StrCompareNoCase(address.substr(0, origin.size()), origin, 0) != 0) continue;
        // The origin must end where the address's authority ends.
        if (address.size() == origin.size() || std::string("/?#").find(address[origin.size()]) != std::string::npos)
            return true;
    }
    LogError("ref url not allowed: " + address);
    return false;
}

int QBIF::WorkOnSign(QBIF_Command_Sign& command)
{
    // The command's own checks come first: a refused command neither asks
    // the user nor touches the card.
    if (command.malformed || command.refUrls.empty()) {
        LogError("QBIF:WorkOnSign error refUrl empty or an element is no string");
        return 5;
    }
    for (const std::string& ref : command.refUrls)
        if (!CheckRefUrl(ref)) return 5;
    const int hashAlgorithm = HashAlgorithmFromName(command.hashAlg);
    if (!HasConsent() || !PrepareCardSession()) {
        LogError("QBIF:WorkOnReadCertificate error init pkcs11");
        return 1;
    }
    const bool qualified = command.keyId == 0;
    X509* certificate = nullptr;
    auto* p11 = Quillon::PKCS11Factory::getHandle(false)->p11;
    if (!p11 || !p11->ReadX509Certificate(qualified, &certificate) || !certificate) {
        LogError("QBIF:WorkOnReadCertificate error read certificate");
        return 2;
    }
    // Reported once read, whatever the user decides.
    command.signingCert = Quillon::slCertificate(certificate).ToBase64();
    // The key pointer lives inside the certificate, so the RSA test must be made before X509_free.
    const EVP_PKEY* key = X509_get0_pubkey(certificate);
    const bool rsa = key && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA;
    X509_free(certificate);
    // An RSA signature carries the hash in a DigestInfo of the hash
    // algorithm: a hash of another length would give a signature over a
    // structure that is plainly wrong. An EC key signs the bytes as given.
    if (rsa) {
        for (const std::string& hash : command.toBeSignedB64) {
            std::vector<unsigned char> bytes;
            Base64Decode(hash, bytes);
            // Example: sha256 (code 3) with a 20-byte hash returns 5; every hash is checked before
            // the window opens.
            if (bytes.size() != HashLength(hashAlgorithm)) {
                LogError("QBIF:WorkOnSign error hash does not fit the hash algorithm " + command.hashAlg);
                return 5;
            }
        }
    }
    // The window shows the first reference address and signs with the qualified key when keyId is
    // 0; a negative ShowModal gives code 4, and otherwise its signatures are reported.
    auto* viewer = new SecureViewerQuillonInterface(command.refUrls.front(), qualified);
    viewer->refUrls = command.refUrls;
    viewer->hashAlgorithm = hashAlgorithm;
    viewer->toBeSignedB64 = command.toBeSignedB64;
    viewer->Frame();
    const int result = viewer->ShowModal();
    int code = 0;
    if (result < 0) {
        LogError("error open signature window");
        code = 4;
    } else {
        command.signatureB64 = viewer->signaturesB64;
    }
    // The viewer is owned by this method and deleted once its signatures are copied.
    delete viewer;
    return code;
}

void QbifSessionProcessor::Process(EngineHost& main, EventQueueRequest& request)
{
    // The session object lives only for this request, so nothing of it carries into the next
    // session.
    QBIF session(&main);
    session.Worker(request);
}

void InstallRemoteSessionProcessor()
{
    SetRemoteSessionProcessor(std::make_shared<QbifSessionProcessor>());
}
