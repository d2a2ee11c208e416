/*
 * Turns each JSON command object from a command server's answer into a typed command, and writes
 * each command's result object into the JSON array of the next client message. ParseQbifCommand
 * dispatches on a type code the caller has already read and checks the fields that type requires.
 * AppendResult starts from BeginResult's "type" and "id" object and adds the fields the executors
 * filled in, so a command that never ran reports its defaults (empty strings, rc -2, chipType 0).
 * Every JSON value is built with the allocator of the caller's document, which must outlive the
 * results array.
 */
#include "securityLayer/remote/QbifCommands.h"

#include "libs/logging/LibLogging.h"

namespace {

using Allocator = rapidjson::Document::AllocatorType;

// Copies the text into a JSON string owned by the allocator, passing its length so embedded zero
// bytes are kept. The command's own string may be freed independently of the document.
rapidjson::Value Text(const std::string& text, Allocator& allocator)
{
    return rapidjson::Value(text.c_str(), static_cast<rapidjson::SizeType>(text.size()), allocator);
}

// Every field error goes to the error log through here. The caller only sees the null command that
// follows.
void ParseError(const char* text)
{
    Logger::getHandle()->Error(text);
}

// Copies the string elements of array into out; false when one is no string.
bool ReadStringArray(const rapidjson::Value& array, std::vector<std::string>& out)
{
    // A non-string element is skipped rather than stored, so out keeps only the string elements in
    // their order. The flag lets the caller mark the command instead of failing the parse.
    // Example: ["a", 5, "b"] gives out {"a","b"} and false. Callers must check IsArray first,
    // because GetArray requires an array.
    bool allStrings = true;
    for (const auto& element : array.GetArray()) {
        if (element.IsString())
            out.emplace_back(element.GetString(), element.GetStringLength());
        else
            allStrings = false;
    }
    return allStrings;
}

}  // namespace

// Every result object starts with the command's own type and id, which pair the result with the
// command the server sent.
rapidjson::Value QBIF_Commands::BeginResult(Allocator& allocator) const
{
    rapidjson::Value result(rapidjson::kObjectType);
    result.AddMember("type", type, allocator);
    result.AddMember("id", id, allocator);
    return result;
}

// This is the result for types without their own override (Stop, Redirect and NullOperation),
// holding only type and id.
void QBIF_Commands::AppendResult(Allocator& allocator, rapidjson::Value& results) const
{
    results.PushBack(BeginResult(allocator), allocator);
}

// The start result identifies the client with a fixed name, a version text and protocol version 1.
// Its id is always 0, set by the constructor.
void QBIF_Command_StartFromSession::AppendResult(Allocator& allocator, rapidjson::Value& results) const
{
    rapidjson::Value result = BeginResult(allocator);
    result.AddMember("client", "calyxSecurityLayer", allocator);
    result.AddMember("version", "1.6.0.1", allocator);
    result.AddMember("protocolVersion", 1, allocator);
    results.PushBack(result, allocator);
}

void QBIF_Command_ResetCard::AppendResult(Allocator& allocator, rapidjson::Value& results) const
{
    rapidjson::Value result = BeginResult(allocator);
    result.AddMember("atr", Text(atr, allocator), allocator);
    results.PushBack(result, allocator);
}

// There is one entry per parsed APDU, in the order received, including the empty ones the parser
// kept for bad elements. An APDU the executor never reached keeps rc -2 and an empty result and
// sw.
void QBIF_Command_APDUCommand::AppendResult(Allocator& allocator, rapidjson::Value& results) const
{
    rapidjson::Value result = BeginResult(allocator);
    rapidjson::Value list(rapidjson::kArrayType);
    for (const ApduExchange& apdu : apdus) {
        rapidjson::Value one(rapidjson::kObjectType);
        one.AddMember("result", Text(apdu.result, allocator), allocator);
        one.AddMember("sw", Text(apdu.sw, allocator), allocator);
        one.AddMember("rc", apdu.rc, allocator);
        list.PushBack(one, allocator);
    }
    result.AddMember("results", list, allocator);
    results.PushBack(result, allocator);
}

// The signatures and the certificate stay empty unless the executor filled them. The array then
// goes out empty rather than missing.
void QBIF_Command_Sign::AppendResult(Allocator& allocator, rapidjson::Value& results) const
{
    rapidjson::Value result = BeginResult(allocator);
    rapidjson::Value list(rapidjson::kArrayType);
    for (const std::string& signature : signatureB64) list.PushBack(Text(signature, allocator), allocator);
    result.AddMember("signatureB64", list, allocator);
    result.AddMember("signingCert", Text(signingCert, allocator), allocator);
    results.PushBack(result, allocator);
}

void QBIF_Command_ReadCertificate::AppendResult(Allocator& allocator, rapidjson::Value& results) const
{
    rapidjson::Value result = BeginResult(allocator);
    result.AddMember("certificate", Text(certificate, allocator), allocator);
    results.PushBack(result, allocator);
}

void QBIF_Command_ReadIdLink::AppendResult(Allocator& allocator, rapidjson::Value& results) const
{
    rapidjson::Value result = BeginResult(allocator);
    result.AddMember("idLink", Text(idLink, allocator), allocator);
    results.PushBack(result, allocator);
}

// chipType goes out as a JSON number and stays 0 until the executor sets it.
void QBIF_Command_ChipId::AppendResult(Allocator& allocator, rapidjson::Value& results) const
{
    rapidjson::Value result = BeginResult(allocator);
    result.AddMember("chipId", Text(chipId, allocator), allocator);
    result.AddMember("chipType", chipType, allocator);
    results.PushBack(result, allocator);
}

// A type without a case here, such as 0 or an unknown code, yields null without a log line, unlike
// the field errors below.
std::shared_ptr<QBIF_Commands> ParseQbifCommand(const rapidjson::Value& object, int id, int type)
{
    switch (type) {
    case QBIF_STOP:
        return std::make_shared<QBIF_Command_Stop>(id);
    // A redirect needs a string "url". The address is stored exactly as sent, with no scheme or
    // character check here.
    case QBIF_REDIRECT: {
        auto it = object.FindMember("url");
        if (it == object.MemberEnd() || !it->value.IsString()) {
            ParseError("QBIF:ParseResponse error redirect command missing url");
            return nullptr;
        }
        auto command = std::make_shared<QBIF_Command_Redirect>(id);
        command->url.assign(it->value.GetString(), it->value.GetStringLength());
        return command;
    }
    case QBIF_RESET_CARD:
        return std::make_shared<QBIF_Command_ResetCard>(id);
    case QBIF_APDU_COMMAND: {
        // The "apdus" array is required, but a bad element does not fail the command. It still
        // takes its slot with an empty cmd and rc -2, so the results keep one entry per element in
        // the server's order. Example: [{"cmd":"00A4"}, 7] gives two exchanges, the second one
        // empty.
        auto it = object.FindMember("apdus");
        if (it == object.MemberEnd() || !it->value.IsArray()) {
            ParseError("QBIF:ParseResponse error apdu command missing apdus or it is no array");
            return nullptr;
        }
        auto command = std::make_shared<QBIF_Command_APDUCommand>(id);
        for (const auto& element : it->value.GetArray()) {
            ApduExchange apdu;
            if (!element.IsObject()) {
                ParseError("QBIF:ParseResponse error apdu is no object");
            } else {
                auto cmd = element.FindMember("cmd");
                if (cmd == element.MemberEnd() || !cmd->value.IsString()) {
                    ParseError("QBIF:ParseResponse error apdu.cmd missing it is no string");
                } else {
                    apdu.cmd.assign(cmd->value.GetString(), cmd->value.GetStringLength());
                    auto sw = element.FindMember("expectedSW");
                    if (sw != element.MemberEnd() && sw->value.IsString())
                        apdu.expectedSW.assign(sw->value.GetString(), sw->value.GetStringLength());
                }
            }
            command->apdus.push_back(std::move(apdu));
        }
        return command;
    }
    // Sign is discarded when keyId is not a JSON int or when any of the two arrays or the two
    // strings is missing or mistyped. Non-string elements inside the arrays only set malformed,
    // and the valid strings are still stored.
    case QBIF_SIGN: {
        auto command = std::make_shared<QBIF_Command_Sign>(id);
        auto keyId = object.FindMember("keyId");
        if (keyId == object.MemberEnd() || !keyId->value.IsInt()) {
            ParseError("QBIF:ParseResponse error sign command missing keyId or it is no int");
            return nullptr;
        }
        command->keyId = keyId->value.GetInt();
        auto hashes = object.FindMember("toBeSignedB64");
        if (hashes == object.MemberEnd() || !hashes->value.IsArray()) {
            ParseError("QBIF:ParseResponse error sign command missing toBeSignedB64 or it is no array");
            return nullptr;
        }
        auto refs = object.FindMember("refUrl");
        if (refs == object.MemberEnd() || !refs->value.IsArray()) {
            ParseError("QBIF:ParseResponse error sign command missing refUrl or it is no array");
            return nullptr;
        }
        auto format = object.FindMember("format");
        if (format == object.MemberEnd() || !format->value.IsString()) {
            ParseError("QBIF:ParseResponse error sign command missing format or it is no string");
            return nullptr;
        }
        auto hashAlg = object.FindMember("hashAlg");
        if (hashAlg == object.MemberEnd() || !hashAlg->value.IsString()) {
            ParseError("QBIF:ParseResponse error sign command missing hashAlg or it is no string");
            return nullptr;
        }
        if (!ReadStringArray(hashes->value, command->toBeSignedB64)) command->malformed = true;
        if (!ReadStringArray(refs->value, command->refUrls)) command->malformed = true;
        command->format.assign(format->value.GetString(), format->value.GetStringLength());
        command->hashAlg.assign(hashAlg->value.GetString(), hashAlg->value.GetStringLength());
        return command;
    }
    case QBIF_READ_CERTIFICATE: {
        // keyId must be a JSON int. A number written as 1.0 is held as a double and fails IsInt,
        // which discards the command.
        auto keyId = object.FindMember("keyId");
        if (keyId == object.MemberEnd() || !keyId->value.IsInt()) {
            ParseError("QBIF:ParseResponse error read certificate command missing keyId or it is no int");
            return nullptr;
        }
        auto command = std::make_shared<QBIF_Command_ReadCertificate>(id);
        command->keyId = keyId->value.GetInt();
        return command;
    }
    case QBIF_READ_ID_LINK:
        return std::make_shared<QBIF_Command_ReadIdLink>(id);
    // sleep is optional: a missing or non-int value keeps 0, and its size is not limited here.
    case QBIF_NULL_OPERATION: {
        auto command = std::make_shared<QBIF_Command_NullOperation>(id);
        auto sleep = object.FindMember("sleep");
        if (sleep != object.MemberEnd() && sleep->value.IsInt()) command->sleep = sleep->value.GetInt();
        return command;
    }
    case QBIF_CHIP_ID:
        return std::make_shared<QBIF_Command_ChipId>(id);
    default:
        return nullptr;
    }
}
