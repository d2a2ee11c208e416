// The Infobox commands (request kinds 12 to 15) and the box readers behind
// InfoboxRead: the card's certificates, the identity link, the
// social-insurance person data and the empty properties box. Start-up enters
// the commands into the engine with RegisterInfoboxSubsystem.
#pragma once

#include <memory>
#include <string>

#include <wx/string.h>

#include "securityLayer/infobox/IdentityLinkResponse.h"
#include "securityLayer/infobox/commands/InfoboxRequests.h"
#include "securityLayer/slcore/SecurityLayerCommand.h"

namespace Quillon {

// Enters InfoboxCreate, InfoboxDelete, InfoboxRead and InfoboxUpdate into the
// command factory. Start-up calls it once, next to RegisterCardSubsystem.
void RegisterInfoboxSubsystem();

// A new Infobox command for kinds 12 to 15, owned by the caller; null otherwise.
iSecurityLayerCommand* CreateInfoboxCommand(int kind);

// The Certificates box: ReadKeys answers the two keys without the card;
// ReadValue and ReadPairs read the certificates. On failure the text is empty
// and errorCode is set: 4002 for an unknown key, 4000 when a certificate
// cannot be read or no selector was given.
std::string DoCertificatesResponse(const InfoboxReadRequest& request, RequestData& data);
// The QuillonProperties box: an empty AssocArrayData.
std::string DoPropertiesBoxResponse(int version);

// Reads the identity link and the certificates' keys from the card into
// response. False when the identity link cannot be read or decoded or the
// signature key's certificate cannot be read.
bool BuildIdentityLinkResponse(const InfoboxReadRequest& request, InfoboxReadResponseIdentityLink& response);

// The Base64 text of the EHIC / Grunddaten document read from the card;
// empty on any failure.
std::string ReadEhic();
std::string ReadGrunddaten();
// The SV-Personendaten InfoboxReadResponse; empty when a selected object
// cannot be read.
std::string DoSvPersonendatenResponse(const InfoboxReadRequest& request, const RequestData& data);

// Shared Init body and record of the four commands.
class InfoboxCommand : public iSecurityLayerCommand {
public:
    bool Init(int mode, RequestData* data) override;

protected:
    int mode = 0;
    RequestData* data = nullptr;
};

class InfoboxRead : public InfoboxCommand {
public:
    bool Parse() override;
    bool Check() override;
    bool Work() override;
    bool Release() override;
    bool Confirm(int interaction) override;
    int NotifyDenied(int interaction) override;
    bool AllowEmptyCards() override;

private:
    bool _DoAssocArrayRead();
    bool _DoIdentityLinkRead();
    bool _ConfirmWithCheckbox(const wxString& message, const wxString& caption, const std::string& identifier);

    std::unique_ptr<InfoboxReadRequest> request;
};

class InfoboxUpdate : public InfoboxCommand {
public:
    bool Parse() override;
    bool Check() override;
    bool Work() override;
    bool Release() override;
    bool Confirm(int interaction) override;
    int NotifyDenied(int interaction) override;
    bool AllowEmptyCards() override;

private:
    std::unique_ptr<InfoboxUpdateRequest> request;
};

class InfoboxCreate : public InfoboxCommand {
public:
    bool Parse() override;
    bool Check() override { return true; }
    bool Work() override;
    bool Release() override;
    bool Confirm(int interaction) override;
    int NotifyDenied(int interaction) override;
    bool AllowEmptyCards() override { return false; }

private:
    std::unique_ptr<InfoboxCreateRequest> request;
};

class InfoboxDelete : public InfoboxCommand {
public:
    bool Parse() override;
    bool Check() override { return true; }
    bool Work() override;
    bool Release() override;
    bool Confirm(int interaction) override;
    int NotifyDenied(int interaction) override;
    bool AllowEmptyCards() override { return false; }

private:
    std::unique_ptr<InfoboxDeleteRequest> request;
};

}  // namespace Quillon
