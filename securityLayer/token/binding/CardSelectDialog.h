// CardSelectDialog: lets the user choose one of several tokens. ShowModal()
// ends with the chosen position in the wrapper's slot list, or -1.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <wx/bmpbuttn.h>
#include <wx/button.h>
#include <wx/dialog.h>
#include <wx/listbox.h>
#include <wx/stattext.h>

#include "libs/slcertificate/slCertificate.h"
#include "securityLayer/token/binding/vxPKCS11.h"

namespace Quillon {

class CardSelectDialog : public wxDialog {
public:
    static constexpr int ID_SELECT = 5020;
    static constexpr int ID_REFRESH = 5021;
    static constexpr int ID_LIST = 5022;
    static constexpr int ID_CERTIFICATE = 5023;

    CardSelectDialog(wxWindow* parent, const wxString& title, const wxSize& size, vxPKCS11* p11,
                     const std::vector<SlotInfo*>& slots);
    ~CardSelectDialog() override;

    // Fills the list with one row per token ("label serial") and shows the
    // first token's information.
    void FillList();
    // Shows the information of the token at a position of the dialog's list.
    void ShowTokenInfo(int position);
    // The tokens the dialog shows (the records belong to the wrapper).
    const std::vector<SlotInfo*>& Slots() const { return slots; }
    // The certificate of the highlighted token, or null.
    const slCertificate* Certificate() const { return certificate.get(); }

    // Opens a written certificate file with the desktop's default application
    // (tests replace it; an empty function restores the default).
    static void SetFileOpener(std::function<bool(const std::string& path)> opener);

    wxListBox* list = nullptr;
    wxStaticText* statusText = nullptr;
    wxButton* selectButton = nullptr;
    wxButton* refreshButton = nullptr;
    wxBitmapButton* certificateButton = nullptr;

private:
    void OnSelect(wxCommandEvent& event);
    void OnRefresh(wxCommandEvent& event);
    void OnListSelected(wxCommandEvent& event);
    void OnCertificate(wxCommandEvent& event);
    void LoadCertificate(int position);
    // Ends the dialog (or records the result when it is not shown modally).
    void Finish(int result);

    vxPKCS11* p11;
    std::vector<SlotInfo*> slots;
    std::vector<int> rowMap;
    std::unique_ptr<slCertificate> certificate;
};

}  // namespace Quillon
