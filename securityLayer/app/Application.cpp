#include "securityLayer/app/Application.h"

#include <cstdlib>
#include <exception>

#include <civetweb.h>
#include <wx/image.h>

#include "libs/logging/LibLogging.h"
#include "libs/slcertificate/InitOpenSSL.h"
#include "platform/PidFile.h"
#include "platform/SingleInstance.h"
#include "securityLayer/app/CivetTls.h"
#include "securityLayer/app/Constants.h"
#include "securityLayer/app/Images.h"
#include "securityLayer/app/RegexCache.h"
#include "securityLayer/app/Startup.h"
#include "securityLayer/app/StartupDeps.h"
#include "xmlsig/filigree.h"

wxBEGIN_EVENT_TABLE(Application, wxApp)
    EVT_MENU(ID_SOCKET_EVENT, Application::OnSocketEvent)
    EVT_MENU(ID_UPDATE_TIMER_EVENT, Application::OnUpdateTimerEvent)
wxEND_EVENT_TABLE()

Application::Application() = default;

Application::~Application()
{
    ReleaseProcessResources();
    Logger* logger = Logger::getHandle();
    logger->Debug("dtor: Application");
    logger->Debug("before destory logger");
    logger->Destroy();
}

bool Application::OnInit()
{
    // image handlers
    wxInitAllImageHandlers();
    // an exception caught nowhere aborts the process
    std::set_terminate([] { std::abort(); });
    // the toolkit's own initialisation (command line: help and verbose only)
    if (!wxApp::OnInit())
        return false;
    // names
    SetAppName("Velmora");
    SetVendorName("Quillon GmbH");
    // directory layout, settings, language
    startup_deps::InitPathsAndSettings();
    m_locale.reset(startup_deps::SelectLanguage());

    // single instance
    m_checker = std::make_unique<wxSingleInstanceChecker>();
    const std::string lockDir = EnsureRuntimeStateDir();
    if (!m_checker->Create(SINGLE_INSTANCE_LOCK_NAME, wxString::FromUTF8(lockDir)) ||
        m_checker->IsAnotherRunning()) {
        OnExit();
        return false;
    }
    // other citizen-card software
    if (!CheckConflictingSoftware())
        return false;
    // installation switched inactive
    if (ReadStartupSettings().inaktiv) {
        OnExit();
        return false;
    }
    // web server library with TLS
    if (!InitCivetTls(startup_deps::InstallDir()))
        Logger::getHandle()->Error("error init civetweb library");
    LogMessageText("CivetWeb Version=", mg_version());
    // regular expressions
    RegisterRequestPatterns();
    RegisterHttpPatterns();
    // folders, old logs, default configuration files
    startup_deps::CreateDirectories();
    RemoveOldLogFiles();
    startup_deps::CopyDefaultConfigFiles();
    // log
    StartLogging();
    if (!startup_deps::NormalizeNetworkSettings())
        Logger::getHandle()->Error("Irgendwas mit den Proxy Einstellungen stimmt nicht");
    LogConfiguration();
    // crypto library
    InitOpenSSL();
    // card middleware
    if (!CheckCardMiddleware()) {
        OnExit();
        return false;
    }
    // signature library
    XMLDSIG2_Initialize();
    // pictures
    AppImages::getHandle();
    // the Security Layer engine answers the queued requests
    startup_deps::InstallRequestProcessors();
    // the hidden main window; the program ends with it. From here on
    // a stop signal closes the window, and the pid file names the process.
    SetExitOnFrameDelete(true);
    InstallTerminationRelay([this] { RequestClose(); });
    m_ownsPidFile = WritePidFile();
    if (!m_mainDialog) {
        wxWindow* dialog = startup_deps::CreateMainDialog(this);
        m_mainDialog = dialog;
        if (dialog) {
            SetTopWindow(dialog);
            dialog->Hide();
        }
    }
    return true;
}

int Application::OnExit()
{
    ReleaseSingletons();
    m_locale.reset();
    ReleaseProcessResources();
    m_checker.reset();
    wxApp::OnExit();
    return 0;
}

void Application::ReleaseProcessResources()
{
    if (m_ownsPidFile) {
        RemovePidFile();
        m_ownsPidFile = false;
    }
    UninstallTerminationRelay();
}

void Application::OnSocketEvent(wxCommandEvent&)
{
    Logger::getHandle()->Message("Socket Event");
    if (m_mainDialog)
        startup_deps::ProcessRequests(m_mainDialog.get());
}

void Application::OnUpdateTimerEvent(wxCommandEvent&)
{
    Logger::getHandle()->Debug("OnUpdateTimerEvent start");
    Logger::getHandle()->Debug("OnUpdateTimerEvent end");
}

void Application::RequestClose()
{
    if (m_mainDialog)
        startup_deps::CloseMainDialog(m_mainDialog.get());
    else if (IsMainLoopRunning())
        ExitMainLoop();
}
