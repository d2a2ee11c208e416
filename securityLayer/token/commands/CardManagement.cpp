// Card management: request parser, command, response writer and the dialog
// that starts the PIN operations.
#include "securityLayer/token/commands/CardManagement.h"

#include <xercesc/dom/DOM.hpp>

#include <wx/font.h>
#include <wx/msgdlg.h>
#include <wx/sizer.h>
#include <wx/statbox.h>

#include "libs/common/Charset.h"
#include "libs/logging/LibLogging.h"
#include "securityLayer/base/Dialogs.h"
#include "securityLayer/base/Images.h"
#include "libs/common/StringHelpers.h"
#include "securityLayer/slcore/EngineText.h"
#include "securityLayer/slcore/RequestData.h"
#include "securityLayer/slcore/SecurityLayerVocabulary.h"
#include "securityLayer/token/commands/CardRequestSteps.h"
#include "securityLayer/base/CardRequestXml.h"
#include "securityLayer/token/binding/PKCS11Factory.h"

XERCES_CPP_NAMESPACE_USE

namespace Quillon {

namespace {

// Looks up the translation of a message id and converts the UTF-8 result to wxString, so the ids
// double as the displayed text.
wxString Tr(const char* messageId)
{
    return wxString::FromUTF8(TranslateText(messageId));
}

const char* const kParseErrorMessage = "Fehler beim Parsen des CardManagement-Requests.";

}  // namespace

// Maps a status to the text of the Result or Status attribute. STATUS_NOT_DONE is also written as
// Error, and any unknown status gives an empty attribute.
std::string CardActionStatusText(int status)
{
    switch (status) {
    case STATUS_OK: return "OK";
    case STATUS_ERROR: return "Error";
    case STATUS_BLOCKED: return "Blocked";
    case STATUS_ACTIVE: return "Active";
    case STATUS_INACTIVE: return "Inactive";
    case STATUS_NOT_DONE: return "Error";
    default: return "";
    }
}

// These texts serve both directions: the parser matches the Action attribute against them
// case-insensitively, and the response writes them back. An unknown action gives empty text.
std::string CardActionText(int action)
{
    switch (action) {
    case ACTION_ACTIVATE_PIN: return "ActivatePIN";
    case ACTION_CHANGE_PIN: return "ChangePIN";
    case ACTION_READ_PIN_STATUS: return "ReadPINStatus";
    case ACTION_UNBLOCK_PIN: return "UnblockPIN";
    default: return "";
    }
}

std::string CardApplicationText(int application)
{
    switch (application) {
    case APPLICATION_SECURE_SIGNATURE: return "SecureSignatureApplication";
    case APPLICATION_CERTIFIED: return "CertifiedApplication";
    case APPLICATION_INFOBOX: return "InfoboxApplication";
    default: return "";
    }
}

// Display names for the Name attribute of the AllPINs entries, as opposed to the identifiers that
// CardApplicationText gives.
std::string CardApplicationName(int application)
{
    switch (application) {
    case APPLICATION_SECURE_SIGNATURE: return "Signatureanwendung";
    case APPLICATION_CERTIFIED: return "Geheimhaltungsanwendung";
    case APPLICATION_INFOBOX: return "Personenbindungsbereich";
    default: return "";
    }
}

// ---------------------------------------------------------------------------
// Parser

void CardManagementRequest::_parseRoot(const DOMElement* root)
{
    // Only element children count, so text and comments between them are skipped. Names compare
    // case-insensitively, other elements are ignored, and a repeated ReadAllPINs just leaves the
    // flag set.
    for (const DOMNode* n = root->getFirstChild(); n != nullptr; n = n->getNextSibling()) {
        if (n->getNodeType() != DOMNode::ELEMENT_NODE)
            continue;
        const std::string name = LocalNameOf(n);
        if (StrCompareNoCase(name, "CardAction") == 0)
            _AppendCardAction(static_cast<const DOMElement*>(n));
        else if (StrCompareNoCase(name, "ReadAllPINs") == 0)
            readAllPINs = true;
    }
}

// Every CardAction element adds one entry, even when its attributes are missing or match nothing.
// Such an entry keeps the default values of CardAction for those fields.
void CardManagementRequest::_AppendCardAction(const DOMElement* element)
{
    Logger::getHandle()->Message("CardManagementRequest::_AppendCardAction");
    CardAction action;
    const DOMNamedNodeMap* attributes = element->getAttributes();
    for (XMLSize_t i = 0; attributes != nullptr && i < attributes->getLength(); ++i) {
        const DOMNode* a = attributes->item(i);
        const std::string name = LocalNameOf(a);
        const std::string value = XMLChToString(a->getNodeValue());
        if (StrCompareNoCase(name, "Action") == 0) {
            // The action is reset before matching, so a value that matches none of the four texts
            // leaves ACTION_NONE. For example, "changepin" still gives ACTION_CHANGE_PIN, while
            // "Change" gives ACTION_NONE.
            action.action = ACTION_NONE;
            for (int kind : {ACTION_ACTIVATE_PIN, ACTION_CHANGE_PIN, ACTION_READ_PIN_STATUS, ACTION_UNBLOCK_PIN})
                if (StrCompareNoCase(value, CardActionText(kind)) == 0)
                    action.action = kind;
        } else if (StrCompareNoCase(name, "ApplicationIdentifier") == 0) {
            action.application = APPLICATION_NONE;
            for (int app : {APPLICATION_SECURE_SIGNATURE, APPLICATION_CERTIFIED, APPLICATION_INFOBOX})
                if (StrCompareNoCase(value, CardApplicationText(app)) == 0)
                    action.application = app;
        } else if (StrCompareNoCase(name, "Name") == 0) {
            action.name = value;
        }
    }
    // Only an activation keeps a text, taken from the value of the element's first child node. The
    // dialog later shows this text instead of its built-in hint when it is longer than three
    // characters.
    if (action.action == ACTION_ACTIVATE_PIN && element->getFirstChild() != nullptr)
        action.text = XMLChToString(element->getFirstChild()->getNodeValue());
    actions.push_back(action);
}

// ---------------------------------------------------------------------------
// PIN states and the response

void ReadCardActionPinStatus(CardAction& action)
{
    // The range check relies on the three applications lying between APPLICATION_SECURE_SIGNATURE
    // and APPLICATION_INFOBOX. Any other application returns here and keeps its status untouched.
    if (action.application < APPLICATION_SECURE_SIGNATURE || action.application > APPLICATION_INFOBOX)
        return;
    PKCS11Factory* factory = PKCS11Factory::getHandle(true);
    // These are the values used when GetPINStatus leaves them unchanged: status 2 maps to
    // Inactive, and a retry count of -1 leaves out the RetryCount attribute.
    int status = 2;
    int retries = -1;
    // A missing factory or a missing binding counts as a failed call, so the action reports Error.
    const int rc = factory != nullptr && factory->p11 != nullptr
                       ? factory->p11->GetPINStatus(action.application, status, retries)
                       : -1;
    if (rc != 0) {
        action.status = STATUS_ERROR;
        return;
    }
    action.retryCount = retries;
    // A status other than 0, 1 or 2 keeps the action's previous status, although the retry count
    // has already been stored.
    if (status == 0)
        action.status = STATUS_BLOCKED;
    else if (status == 1)
        action.status = STATUS_ACTIVE;
    else if (status == 2)
        action.status = STATUS_INACTIVE;
}

// Builds the response by concatenation. The PIN action results come first and the status reads
// second, each as a Result element, followed by an AllPINs block only when it was asked for. Every
// attribute value comes from the fixed text tables or a number, so the action names from the
// request never reach the XML.
std::string BuildCardManagementResponse(int version, const std::vector<CardAction>& pinActions,
                                        const std::vector<CardAction>& statusActions, bool readAllPINs,
                                        const std::vector<CardAction>& allPins)
{
    auto retry = [](const CardAction& a) {
        // For a count of 3 this gives "RetryCount='3' " with a trailing space; a negative count
        // gives nothing.
        return a.retryCount >= 0 ? "RetryCount='" + std::to_string(a.retryCount) + "' " : std::string();
    };
    std::string out = "<?xml version='1.0' encoding='UTF-8' ?>";
    // The namespace URI depends on the request's version and kind.
    out += "<slext:CardManagementResponse xmlns:slext='" + GetSecurityLayerNamespace(version, ::CardManagementRequest) +
           "'>";
    for (const std::vector<CardAction>* list : {&pinActions, &statusActions}) {
        for (const CardAction& a : *list) {
            out += "<slext:Result ApplicationIdentifier='" + CardApplicationText(a.application) + "' CardAction='" +
                   CardActionText(a.action) + "' Result='" + CardActionStatusText(a.status) + "' " + retry(a) + " />";
        }
    }
    if (readAllPINs) {
        out += "<slext:AllPINs>";
        for (const CardAction& a : allPins) {
            out += "<slext:Appl ApplicationIdentifier='" + CardApplicationText(a.application) + "' Name='" +
                   CardApplicationName(a.application) + "' Status='" + CardActionStatusText(a.status) + "' " +
                   retry(a) + " />";
        }
        out += "</slext:AllPINs>";
    }
    out += "</slext:CardManagementResponse>";
    return out;
}

// ---------------------------------------------------------------------------
// Command

bool CardManagement::Init(int, RequestData* requestData)
{
    data = requestData;
    return data != nullptr;
}

// Parses into a fresh request and splits its actions. Status reads go to statusActions, and every
// other action, including unknown ones, goes to pinActions and so into the dialog. For example,
// ChangePIN plus ReadPINStatus gives one entry in each list.
bool CardManagement::Parse()
{
    CardManagementRequest request;
    request.parse(data->xmlRequest);
    if (request.error) {
        ReportCardRequestParseError(data, kParseErrorMessage, Tr("Fehler"));
        return false;
    }
    pinActions.clear();
    statusActions.clear();
    for (const CardAction& a : request.actions)
        (a.action == ACTION_READ_PIN_STATUS ? statusActions : pinActions).push_back(a);
    readAllPINs = request.readAllPINs;
    return true;
}

bool CardManagement::Work()
{
    Logger::getHandle()->Message("CardManagement");
    // The session has to be open before the dialog or the PIN reads use the factory's binding; if
    // it cannot be opened, Work fails here.
    if (!OpenCardRequestSession(data))
        return false;
    // The dialog appears only when there are PIN actions; status-only requests run without user
    // interaction.
    if (!pinActions.empty()) {
        CardManagementDialog dialog(nullptr, pinActions);
        // A cancelled dialog fails the request without a code of its own.
        if (dialog.ShowModal() != 0)
            return false;
        // Takes back the dialog's copy of the actions, which carries the status each row set.
        pinActions = dialog.Actions();
    }
    for (CardAction& a : statusActions)
        ReadCardActionPinStatus(a);
    // allPins is rebuilt on every run: one entry per application, in fixed order. The response
    // uses only each entry's application, status and retry count.
    allPins.clear();
    if (readAllPINs) {
        for (int app : {APPLICATION_SECURE_SIGNATURE, APPLICATION_CERTIFIED, APPLICATION_INFOBOX}) {
            CardAction entry;
            entry.application = app;
            ReadCardActionPinStatus(entry);
            allPins.push_back(entry);
        }
    }
    data->response = BuildCardManagementResponse(data->version, pinActions, statusActions, readAllPINs, allPins);
    return true;
}

bool CardManagement::Confirm(int interaction)
{
    // Passes the interaction mode and the three texts to the shared confirmation step and returns
    // its answer.
    return ConfirmCardRequest(interaction, Tr("Die Kartenverwaltung wird gestartet"),
                              Tr("Ein Programm oder eine Webseite versucht gerade eine Karten Verwaltungsfunktion "
                                 "aufzurufen.\nWollen Sie diese Aktion zulassen?"),
                              Tr("Kartenverwaltung?"));
}

int CardManagement::NotifyDenied(int interaction)
{
    // Hands the interaction mode and the denial message to the shared notification step and
    // returns its result.
    return NotifyCardRequestDenied(interaction,
                                   Tr("Ausfuehren der Kartenverwaltung wurde verhindert.\n(Grund: Zugriffsschutz)"));
}

// ---------------------------------------------------------------------------
// Dialog

CardManagementDialog::CardManagementDialog(wxWindow* parent, const std::vector<CardAction>& pinActions)
    : wxDialog(parent, wxID_ANY, wxT("Kartenverwaltung"), wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxSTAY_ON_TOP),
      actions(pinActions)
{
    // The window icon is set only when the image store is available.
    if (AppImages* images = AppImages::getHandle())
        SetIcon(images->GetIcon(AppImages::WINDOW_ICON));

    auto* top = new wxBoxSizer(wxVERTICAL);
    auto* group = new wxStaticBoxSizer(wxVERTICAL, this, wxEmptyString);
    wxWindow* box = group->GetStaticBox();
    wxFont bold(wxFontInfo(10).Bold());

    // Each action gets one row, and the row's actionIndex equals the action's position, so RunRow
    // can reach the action from the row.
    for (size_t i = 0; i < actions.size(); ++i) {
        const CardAction& a = actions[i];
        Row row;
        row.actionIndex = static_cast<int>(i);

        wxString title;
        // A name from the request overrides the per-application title. APPLICATION_NONE leaves the
        // title empty, while other unknown values get a generic label.
        if (!a.name.empty()) {
            title = wxString::FromUTF8(a.name);
        } else {
            switch (a.application) {
            case APPLICATION_SECURE_SIGNATURE: title = Tr("Signatur-PIN (6-stellig)"); break;
            case APPLICATION_CERTIFIED: title = Tr("Karten-PIN (4-stellig)"); break;
            case APPLICATION_INFOBOX: title = Tr("Infobox PIN"); break;
            case APPLICATION_NONE: break;
            default: title = Tr("unknown Action"); break;
            }
        }
        if (a.action == ACTION_ACTIVATE_PIN && a.application == APPLICATION_SECURE_SIGNATURE)
            row.hint = Tr("To activate the PIN please enter 9,7,8,6,0,8 \nand then enter your new 6 digit PIN twice.");
        else if (a.action == ACTION_ACTIVATE_PIN && a.application == APPLICATION_CERTIFIED)
            row.hint = Tr("To activate the PIN please enter 5,8,6,9 \nand then enter your new 4 digit PIN twice.");
        // Only activations carry a text, so in practice this replaces the built-in activation
        // hint. Any other row shows an empty hint.
        if (a.text.size() > 3)
            row.hint = wxString::FromUTF8(a.text);

        // The label is a message id and is translated when the button is created.
        const char* label = "unknown Action";
        if (a.action == ACTION_ACTIVATE_PIN)
            label = "Activate PIN";
        else if (a.action == ACTION_CHANGE_PIN)
            label = "Change PIN";
        else if (a.action == ACTION_UNBLOCK_PIN)
            label = "Unlock PIN";

        auto* titleText = new wxStaticText(box, wxID_ANY, title);
        titleText->SetFont(bold);
        group->Add(titleText, 0, wxLEFT | wxRIGHT | wxTOP, 5);
        group->Add(new wxStaticText(box, wxID_ANY, row.hint), 0, wxLEFT | wxRIGHT, 5);
        auto* line = new wxBoxSizer(wxHORIZONTAL);
        // All row buttons share one id and one handler, so the row is identified by the ref data
        // set below rather than by the id.
        row.button = new wxButton(box, ID_ROW_BUTTON, Tr(label));
        row.status = new wxStaticText(box, wxID_ANY, Tr("Noch zu Erledigen"));
        line->Add(row.button, 0, wxALL, 5);
        line->Add(row.status, 1, wxALL | wxALIGN_CENTER_VERTICAL, 5);
        group->Add(line, 0, wxEXPAND);

        // The button carries its row number.
        row.button->SetRefData(new MyRefData(static_cast<int>(i)));
        row.button->Bind(wxEVT_BUTTON, &CardManagementDialog::OnRowButton, this);
        rows.push_back(row);
    }
    top->Add(group, 1, wxEXPAND | wxALL, 5);

    auto* buttons = new wxBoxSizer(wxHORIZONTAL);
    continueButton = new wxButton(this, ID_CONTINUE, wxT("Weiter"));
    cancelButton = new wxButton(this, ID_CANCEL, wxT("Abbrechen"));
    buttons->Add(continueButton, 0, wxALL, 5);
    buttons->Add(cancelButton, 0, wxALL, 5);
    top->Add(buttons, 0, wxALIGN_RIGHT);
    SetSizerAndFit(top);
    continueButton->SetDefault();
    Centre(wxBOTH);

    continueButton->Bind(wxEVT_BUTTON, &CardManagementDialog::OnContinue, this);
    cancelButton->Bind(wxEVT_BUTTON, &CardManagementDialog::OnCancel, this);
    Bind(wxEVT_CLOSE_WINDOW, &CardManagementDialog::OnClose, this);
    UpdateContinue();
}

// Continue is enabled only when every row is done. With no rows it is enabled at once.
void CardManagementDialog::UpdateContinue()
{
    bool all = true;
    for (const Row& r : rows)
        all = all && r.done;
    continueButton->Enable(all);
}

void CardManagementDialog::OnRowButton(wxCommandEvent& event)
{
    // Ignores events from anything other than a button that carries a non-negative row number.
    auto* button = dynamic_cast<wxButton*>(event.GetEventObject());
    const auto* ref = button != nullptr ? dynamic_cast<const MyRefData*>(button->GetRefData()) : nullptr;
    if (ref == nullptr || ref->value < 0)
        return;
    RunRow(static_cast<size_t>(ref->value));
}

void CardManagementDialog::RunRow(size_t index)
{
    if (index >= rows.size())
        return;
    Row& row = rows[index];
    CardAction& action = actions[static_cast<size_t>(row.actionIndex)];

    // Let the middleware's PIN prompt come to the front.
    SetWindowStyleFlag(GetWindowStyleFlag() & ~wxSTAY_ON_TOP);
    // Repaints at once so that the style change is visible before the middleware's PIN prompt
    // takes over.
    Refresh();
    Update();

    PKCS11Factory* factory = PKCS11Factory::getHandle(true);
    vxPKCS11* p11 = factory != nullptr ? factory->p11 : nullptr;
    int result = -1;
    switch (action.action) {
    case ACTION_ACTIVATE_PIN:
        if (action.application == APPLICATION_SECURE_SIGNATURE || action.application == APPLICATION_CERTIFIED) {
            // The request text is shown before InitPIN, and only for the two applications that can
            // be activated here. An infobox activation calls nothing and ends with result -1,
            // which gives Error.
            if (action.text.size() > 3) {
                wxMessageDialog box(this, wxString::FromUTF8(action.text), Tr("PIN Aktivieren"),
                                    wxOK | wxICON_INFORMATION | wxSTAY_ON_TOP);
                box.ShowModal();
            }
            if (p11 != nullptr)
                result = p11->InitPIN(action.application);
        }
        // The row counts as done whatever the outcome, so a failed action does not hold back
        // Continue.
        row.done = true;
        break;
    case ACTION_CHANGE_PIN:
    case ACTION_UNBLOCK_PIN:
        if (action.application >= APPLICATION_SECURE_SIGNATURE && action.application <= APPLICATION_INFOBOX) {
            const bool change = action.action == ACTION_CHANGE_PIN;
            Logger::getHandle()->Message(change ? "ChangePIN" : "UnblockPIN");
            // Without an open session, no PIN command is sent, and the row ends with Error.
            if (p11 == nullptr || p11->m_Session == 0)
                Logger::getHandle()->Error("PKCS11 Session nicht offen");
            else
                result = p11->PINCommand(action.application,
                                         change ? CALYX_ATTR_PIN_ACTIVATE_CHANGE : CALYX_ATTR_PIN_UNBLOCK);
        }
        row.done = true;
        break;
    // An unknown action only shows the error. Its row stays not done, so Continue stays disabled
    // and only cancelling leaves the dialog.
    default:
        row.status->SetLabel(Tr("Fehler!"));
        UpdateContinue();
        return;
    }

    // Both operations answer 0 for done; an answer of 3 marks the action
    // Blocked, whichever operation gave it (PIN locked for a change or an
    // unblocking, wrong PIN for an activation).
    if (result == 0) {
        // A success disables the button so the row cannot run again. After a failure the button
        // stays enabled, and a later successful run overwrites the status.
        action.status = STATUS_OK;
        row.button->Disable();
        row.status->SetLabel(Tr("Erfolgreich!"));
    } else {
        action.status = result == 3 ? STATUS_BLOCKED : STATUS_ERROR;
        row.status->SetLabel(Tr("Fehler!"));
    }
    UpdateContinue();
}

void CardManagementDialog::Finish(int result)
{
    // Ends the modal loop when the dialog was shown with ShowModal; otherwise it only stores the
    // return code. Work treats any code other than 0 as a cancel.
    if (IsModal())
        EndModal(result);
    else
        SetReturnCode(result);
}

void CardManagementDialog::OnContinue(wxCommandEvent&)
{
    // Setting the flag lets a close event that follows pass through OnClose without asking again.
    finishing = true;
    Finish(0);
}

void CardManagementDialog::AskCancel()
{
    // Answering no keeps the dialog open with its rows unchanged.
    if (AskYesNo(Tr("Wollen sie wirklich abbrechen?"), Tr("Abbruch"), wxICON_INFORMATION, this)) {
        finishing = true;
        Finish(-1);
    }
}

void CardManagementDialog::OnCancel(wxCommandEvent&)
{
    AskCancel();
}

void CardManagementDialog::OnClose(wxCloseEvent& event)
{
    // Once finishing, the close goes through. Otherwise a close that can be vetoed is refused and
    // the user is asked, so closing the window cancels only after the user confirms.
    if (finishing) {
        event.Skip();
        return;
    }
    if (event.CanVeto())
        event.Veto();
    AskCancel();
}

}  // namespace Quillon
