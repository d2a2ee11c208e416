// The typed commands of a remote card session: what each reads from the
// command server's JSON command object, and the result object each reports
// back in the next post (its defaults when it was not executed).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <rapidjson/document.h>

enum QbifCommandType {
    QBIF_START_FROM_SESSION = 0,
    QBIF_STOP = 3,
    QBIF_REDIRECT = 4,
    QBIF_RESET_CARD = 5,
    QBIF_APDU_COMMAND = 6,
    QBIF_SIGN = 7,
    QBIF_READ_CERTIFICATE = 8,
    QBIF_READ_ID_LINK = 9,
    QBIF_NULL_OPERATION = 10,
    QBIF_CHIP_ID = 11,
};

class QBIF_Commands {
public:
    QBIF_Commands(int id_, int type_) : id(id_), type(type_) {}
    virtual ~QBIF_Commands() = default;
    // Appends this command's result object to results (a JSON array).
    virtual void AppendResult(rapidjson::Document::AllocatorType& allocator, rapidjson::Value& results) const;

    int id;
    int type;

protected:
    // The object with "type" and "id"; the variants add their members.
    rapidjson::Value BeginResult(rapidjson::Document::AllocatorType& allocator) const;
};

class QBIF_Command_StartFromSession : public QBIF_Commands {
public:
    QBIF_Command_StartFromSession() : QBIF_Commands(0, QBIF_START_FROM_SESSION) {}
    void AppendResult(rapidjson::Document::AllocatorType& allocator, rapidjson::Value& results) const override;
};

class QBIF_Command_Stop : public QBIF_Commands {
public:
    explicit QBIF_Command_Stop(int id_) : QBIF_Commands(id_, QBIF_STOP) {}
};

class QBIF_Command_Redirect : public QBIF_Commands {
public:
    explicit QBIF_Command_Redirect(int id_) : QBIF_Commands(id_, QBIF_REDIRECT) {}
    std::string url;
};

class QBIF_Command_ResetCard : public QBIF_Commands {
public:
    explicit QBIF_Command_ResetCard(int id_) : QBIF_Commands(id_, QBIF_RESET_CARD) {}
    void AppendResult(rapidjson::Document::AllocatorType& allocator, rapidjson::Value& results) const override;
    std::string atr;
};

struct ApduExchange {
    std::string cmd;         // command APDU as hex text
    std::string expectedSW;  // optional expected status word
    std::string result;      // response data as hex text
    std::string sw;          // status word, 4 hex characters
    int rc = -2;             // 0 done, -1 failed, -2 not executed
};

class QBIF_Command_APDUCommand : public QBIF_Commands {
public:
    explicit QBIF_Command_APDUCommand(int id_) : QBIF_Commands(id_, QBIF_APDU_COMMAND) {}
    void AppendResult(rapidjson::Document::AllocatorType& allocator, rapidjson::Value& results) const override;
    std::vector<ApduExchange> apdus;
};

class QBIF_Command_Sign : public QBIF_Commands {
public:
    explicit QBIF_Command_Sign(int id_) : QBIF_Commands(id_, QBIF_SIGN) {}
    void AppendResult(rapidjson::Document::AllocatorType& allocator, rapidjson::Value& results) const override;
    int keyId = 0;
    std::vector<std::string> toBeSignedB64;
    std::vector<std::string> refUrls;
    std::string format;
    std::string hashAlg;
    std::vector<std::string> signatureB64;
    std::string signingCert;
    // An element of "toBeSignedB64" or "refUrl" was not a string: Sign refuses.
    bool malformed = false;
};

class QBIF_Command_ReadCertificate : public QBIF_Commands {
public:
    explicit QBIF_Command_ReadCertificate(int id_) : QBIF_Commands(id_, QBIF_READ_CERTIFICATE) {}
    void AppendResult(rapidjson::Document::AllocatorType& allocator, rapidjson::Value& results) const override;
    int keyId = 0;
    std::string certificate;
};

class QBIF_Command_ReadIdLink : public QBIF_Commands {
public:
    explicit QBIF_Command_ReadIdLink(int id_) : QBIF_Commands(id_, QBIF_READ_ID_LINK) {}
    void AppendResult(rapidjson::Document::AllocatorType& allocator, rapidjson::Value& results) const override;
    std::string idLink;
};

class QBIF_Command_NullOperation : public QBIF_Commands {
public:
    explicit QBIF_Command_NullOperation(int id_) : QBIF_Commands(id_, QBIF_NULL_OPERATION) {}
    int sleep = 0;
};

class QBIF_Command_ChipId : public QBIF_Commands {
public:
    explicit QBIF_Command_ChipId(int id_) : QBIF_Commands(id_, QBIF_CHIP_ID) {}
    void AppendResult(rapidjson::Document::AllocatorType& allocator, rapidjson::Value& results) const override;
    std::string chipId;
    int chipType = 0;
};

// Builds the command of type 3 to 11 from its JSON object; null (and an error
// logged) when a required field is missing or has the wrong JSON type.
std::shared_ptr<QBIF_Commands> ParseQbifCommand(const rapidjson::Value& object, int id, int type);
