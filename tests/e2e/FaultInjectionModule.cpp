// A fault for the real program, preloaded (LD_PRELOAD) only by the tests of
// the unhandled-fault handling: when the toolkit starts, its module reads
// TESSERA_TEST_FAULT and, once the main loop runs, makes that fault happen on
// the GUI thread:
//   "throw"  an exception that nothing catches
//   "segv"   an invalid memory access (SIGSEGV)
//   "abort"  std::abort (SIGABRT)
// The program itself has no such switch; without this library nothing reads
// the variable.
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <wx/app.h>
#include <wx/module.h>

namespace {

[[gnu::noinline]] void Throw()
{
    throw std::runtime_error("fault injected by the test");
}

// Nothing above this frame may catch: the exception ends in std::terminate.
void ThrowUncaught() noexcept
{
    Throw();
}

class FaultInjectionModule : public wxModule {
public:
    bool OnInit() override
    {
        const char* kind = std::getenv("TESSERA_TEST_FAULT");
        if (!kind || !wxTheApp)
            return true;
        const std::string fault = kind;
        wxTheApp->CallAfter([fault] {
            if (fault == "throw")
                ThrowUncaught();
            else if (fault == "segv")
                std::raise(SIGSEGV);
            else if (fault == "abort")
                std::abort();
        });
        return true;
    }
    void OnExit() override {}

private:
    wxDECLARE_DYNAMIC_CLASS(FaultInjectionModule);
};

wxIMPLEMENT_DYNAMIC_CLASS(FaultInjectionModule, wxModule);

}  // namespace
