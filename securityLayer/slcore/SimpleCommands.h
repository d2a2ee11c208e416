// The engine's own commands, which answer without the card: InfoboxAvailable
// (kind 11), NullOperation (kind 16) and PropertiesRequest (kind 17,
// GetPropertiesRequest). None reads its request; each writes a fixed response
// into the record. The consent scheme they share is used by other simple
// commands too (TokenStatus in securityLayer/token).
#pragma once

#include <string>

#include "securityLayer/slcore/SecurityLayerCommand.h"

// The texts with which a command asks for consent or reports a refusal
// (German message ids, translated when shown).
struct CommandConsentTexts {
    const char* notification;  // interaction info
    const char* caption;       // interaction confirm: the question's caption
    const char* message;       // and its text
    const char* refusal;       // the access rules refused the command
};

// The consent scheme shared by the simple commands: info shows the
// notification, confirm and confirmWithSecret ask a modal Yes/No question
// (true only for Yes), anything else goes on silently.
bool ConfirmWithTexts(const CommandConsentTexts& texts, int interaction);
// Shows the refusal notification for info, confirm and confirmWithSecret.
void NotifyDeniedWithTexts(const CommandConsentTexts& texts, int interaction);

class InfoboxAvailable : public RecordCommand {
public:
    static const CommandConsentTexts texts;
    bool Work() override;
    bool Confirm(int interaction) override { return ConfirmWithTexts(texts, interaction); }
    int NotifyDenied(int interaction) override;
};

class NullOperation : public RecordCommand {
public:
    static const CommandConsentTexts texts;
    bool Work() override;
    bool Confirm(int interaction) override { return ConfirmWithTexts(texts, interaction); }
    int NotifyDenied(int interaction) override;
};

class PropertiesRequest : public RecordCommand {
public:
    static const CommandConsentTexts texts;
    bool Work() override;
    bool Confirm(int interaction) override { return ConfirmWithTexts(texts, interaction); }
    int NotifyDenied(int interaction) override;
};

// The fixed GetPropertiesResponse document (no namespace, no prefix).
std::string BuildPropertiesResponse();
