// Card management: the CardManagementRequest extension (request kind 20)
// starts PIN activation, change and unblocking (the PIN is entered at the
// middleware's prompt) and reads PIN states; CardManagementDialog shows one
// row per PIN action.
#pragma once

#include <string>
#include <vector>

#include <xercesc/util/XercesDefs.hpp>

#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/object.h>
#include <wx/stattext.h>

#include "securityLayer/slcore/SecurityLayerCommand.h"
#include "securityLayer/base/CardRequestXml.h"

XERCES_CPP_NAMESPACE_BEGIN
class DOMElement;
XERCES_CPP_NAMESPACE_END

namespace Quillon {

enum CardActionKind {
    ACTION_ACTIVATE_PIN = 0,
    ACTION_CHANGE_PIN = 1,
    ACTION_READ_PIN_STATUS = 2,
    ACTION_UNBLOCK_PIN = 3,
    ACTION_NONE = -10,
};

enum CardApplication {
    APPLICATION_SECURE_SIGNATURE = 0,
    APPLICATION_CERTIFIED = 1,
    APPLICATION_INFOBOX = 2,
    APPLICATION_NONE = -10,
};

enum CardActionStatus {
    STATUS_OK = 0,
    STATUS_ERROR = 1,
    STATUS_BLOCKED = 2,
    STATUS_ACTIVE = 3,
    STATUS_INACTIVE = 4,
    STATUS_NOT_DONE = 5,
};

struct CardAction {
    int action = ACTION_NONE;
    int application = APPLICATION_NONE;
    std::string name;
    int status = STATUS_NOT_DONE;
    int retryCount = -1;
    std::string text;  // content of an ActivatePIN element
};

// Texts of the response.
std::string CardActionStatusText(int status);
std::string CardActionText(int action);
std::string CardApplicationText(int application);
std::string CardApplicationName(int application);

// Parser of a CardManagementRequest document.
class CardManagementRequest : public CardRequestParser {
public:
    CardManagementRequest() : CardRequestParser("CardManagementRequest") {}

    std::vector<CardAction> actions;
    bool readAllPINs = false;

private:
    void _parseRoot(const XERCES_CPP_NAMESPACE::DOMElement* root) override;
    void _AppendCardAction(const XERCES_CPP_NAMESPACE::DOMElement* element);
};

// Reads the PIN state of an action's application into the action.
void ReadCardActionPinStatus(CardAction& action);
// The CardManagementResponse document.
std::string BuildCardManagementResponse(int version, const std::vector<CardAction>& pinActions,
                                        const std::vector<CardAction>& statusActions, bool readAllPINs,
                                        const std::vector<CardAction>& allPins);

// The command of request kind 20.
class CardManagement : public iSecurityLayerCommand {
public:
    bool Init(int mode, RequestData* data) override;
    bool Parse() override;
    bool Check() override { return true; }
    bool Work() override;
    bool Release() override { return true; }
    bool Confirm(int interaction) override;
    int NotifyDenied(int interaction) override;
    bool AllowEmptyCards() override { return true; }

    const std::vector<CardAction>& PinActions() const { return pinActions; }
    const std::vector<CardAction>& StatusActions() const { return statusActions; }

private:
    RequestData* data = nullptr;
    std::vector<CardAction> pinActions;
    std::vector<CardAction> statusActions;
    std::vector<CardAction> allPins;
    bool readAllPINs = false;
};

// The row number a row button carries.
class MyRefData : public wxRefCounter {
public:
    explicit MyRefData(int value = -1) : value(value) {}
    int value;
};

class CardManagementDialog : public wxDialog {
public:
    static constexpr int ID_ROW_BUTTON = 5024;
    static constexpr int ID_CONTINUE = 5025;  // "Weiter"
    static constexpr int ID_CANCEL = 5026;    // "Abbrechen"

    struct Row {
        wxButton* button = nullptr;
        wxStaticText* status = nullptr;
        bool done = false;
        int actionIndex = -1;
        wxString hint;
    };

    CardManagementDialog(wxWindow* parent, const std::vector<CardAction>& actions);

    // The actions with the states the rows reached.
    const std::vector<CardAction>& Actions() const { return actions; }
    const std::vector<Row>& Rows() const { return rows; }
    wxButton* ContinueButton() const { return continueButton; }
    wxButton* CancelButton() const { return cancelButton; }

    // Runs the action of a row, as its button does.
    void RunRow(size_t row);

private:
    void OnRowButton(wxCommandEvent& event);
    void OnContinue(wxCommandEvent& event);
    void OnCancel(wxCommandEvent& event);
    void OnClose(wxCloseEvent& event);
    void AskCancel();
    void UpdateContinue();
    void Finish(int result);

    std::vector<CardAction> actions;
    std::vector<Row> rows;
    wxButton* continueButton = nullptr;
    wxButton* cancelButton = nullptr;
    bool finishing = false;
};

}  // namespace Quillon
