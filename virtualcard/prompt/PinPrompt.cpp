// calyx-pin-prompt: the PIN entry window of the virtual card module.
//
//   calyx-pin-prompt --purpose sign|change|activate|unblock --pin-name NAME
//                    [--card LABEL] [--length N]
//
// Prints "PIN=<entered>" and, for change, activate and unblock, "NEW=<new PIN>"
// on standard output and exits 0; exits 1 when the user cancels, 2 on bad
// arguments. The window stays above others, because the calling program gives
// up its own always-on-top style before the card asks for the PIN.
#include <wx/wx.h>

#include <cstdio>
#include <string>

namespace {

// Modal dialog with one masked field for the current PIN, transport PIN or PUK and, for any
// purpose other than "sign", two more for the new PIN and its repetition; OK only closes it once
// those new entries pass the checks in OnOk.
class PinDialog : public wxDialog {
 public:
  PinDialog(const wxString& purpose, const wxString& pinName, const wxString& card, long length)
      : wxDialog(nullptr, wxID_ANY, "calyx Client", wxDefaultPosition, wxDefaultSize,
                 wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP),
        m_length(length) {
    // The first label follows the purpose: "change" puts "Aktuelle" before the PIN name,
    // "activate" asks for the transport PIN, "unblock" for the PUK, and "sign" keeps the bare
    // name.
    wxString first = pinName;
    if (purpose == "change") first = "Aktuelle " + pinName;
    if (purpose == "activate") first = "Transport-PIN";
    if (purpose == "unblock") first = "PUK";
    m_withNew = purpose != "sign";

    // Two columns, label then field, with 5 px between rows and 10 px between columns.
    auto* grid = new wxFlexGridSizer(2, 5, 10);
    // Adds one label/field row and returns the field, so the caller can keep it and read it later.
    auto addRow = [&](const wxString& label) {
      grid->Add(new wxStaticText(this, wxID_ANY, label), 0, wxALIGN_CENTER_VERTICAL);
      auto* field = new wxTextCtrl(this, wxID_ANY, "", wxDefaultPosition, wxSize(180, -1), wxTE_PASSWORD);
      grid->Add(field, 1, wxEXPAND);
      return field;
    };
    m_pin = addRow(first);
    if (m_withNew) {
      m_new = addRow("Neue " + pinName);
      m_repeat = addRow("Neue " + pinName + " wiederholen");
    }
    auto* top = new wxBoxSizer(wxVERTICAL);
    if (!card.empty()) top->Add(new wxStaticText(this, wxID_ANY, "Karte: " + card), 0, wxALL, 10);
    top->Add(grid, 0, wxLEFT | wxRIGHT | wxEXPAND, 10);
    top->Add(CreateStdDialogButtonSizer(wxOK | wxCANCEL), 0, wxALL | wxEXPAND, 10);
    SetSizerAndFit(top);
    Centre();
    // Bound to the OK button alone, so its checks run before the dialog closes; Cancel keeps the
    // default handling, and ShowModal then returns something other than wxID_OK.
    Bind(wxEVT_BUTTON, &PinDialog::OnOk, this, wxID_OK);
  }

  std::string Pin() const { return m_pin->GetValue().utf8_string(); }
  // Empty for "sign", where m_new stays null and is never read.
  std::string NewPin() const { return m_withNew ? m_new->GetValue().utf8_string() : std::string(); }
  bool WithNew() const { return m_withNew; }

 private:
  // Returning without EndModal keeps the dialog open after the warning, so the user can correct
  // the entries.
  void OnOk(wxCommandEvent&) {
    if (m_withNew) {
      wxString n = m_new->GetValue();
      if (n != m_repeat->GetValue()) {
        wxMessageBox("Die neuen PINs stimmen nicht ueberein.", "calyx Client", wxOK | wxICON_WARNING | wxSTAY_ON_TOP,
                     this);
        return;
      }
      // A length of 0 or less skips the check; with --length 6, a new PIN "12345" (5 characters)
      // is refused. Only the new PIN's length is checked.
      if (m_length > 0 && static_cast<long>(n.length()) != m_length) {
        wxMessageBox(wxString::Format("Die neue PIN muss %ld Stellen haben.", m_length), "calyx Client",
                     wxOK | wxICON_WARNING | wxSTAY_ON_TOP, this);
        return;
      }
    }
    EndModal(wxID_OK);
  }

  long m_length;
  bool m_withNew = false;
  wxTextCtrl* m_pin = nullptr;
  wxTextCtrl* m_new = nullptr;
  wxTextCtrl* m_repeat = nullptr;
};

// Parses the arguments in OnInit; OnRun shows the dialog, and its return value becomes the exit
// code.
class PromptApp : public wxApp {
 public:
  bool OnInit() override {
    // Arguments are read as key/value pairs; with argc 4, argv[3] has no value and is ignored,
    // while an unknown key marks the call bad.
    for (int i = 1; i + 1 < argc; i += 2) {
      wxString key = argv[i];
      wxString value = argv[i + 1];
      if (key == "--purpose") m_purpose = value;
      else if (key == "--pin-name") m_pinName = value;
      else if (key == "--card") m_card = value;
      else if (key == "--length") value.ToLong(&m_length);
      else m_bad = true;
    }
    // A missing --purpose stays empty and fails this check too.
    if (m_purpose != "sign" && m_purpose != "change" && m_purpose != "activate" && m_purpose != "unblock")
      m_bad = true;
    if (m_pinName.empty()) m_pinName = "PIN";
    // Returns true even for bad arguments, so that OnRun can print the usage and return 2.
    return true;
  }

  int OnRun() override {
    if (m_bad) {
      fprintf(stderr, "usage: calyx-pin-prompt --purpose sign|change|activate|unblock --pin-name NAME "
                      "[--card LABEL] [--length N]\n");
      return 2;
    }
    PinDialog dialog(m_purpose, m_pinName, m_card, m_length);
    // Any result other than wxID_OK counts as a cancel.
    if (dialog.ShowModal() != wxID_OK) return 1;
    // The entries are written as UTF-8, one line each, and stdout is flushed before the exit code
    // is returned.
    printf("PIN=%s\n", dialog.Pin().c_str());
    if (dialog.WithNew()) printf("NEW=%s\n", dialog.NewPin().c_str());
    fflush(stdout);
    return 0;
  }

 private:
  wxString m_purpose, m_pinName, m_card;
  long m_length = 0;
  bool m_bad = false;
};

}  // namespace

wxIMPLEMENT_APP(PromptApp);
