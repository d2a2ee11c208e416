#include "securityLayer/app/Application.h"

#include <civetweb.h>
#include <wx/image.h>

#include "libs/logging/LibLogging.h"
#include "libs/slcertificate/InitOpenSSL.h"
#include "platform/FatalFaults.h"
#include "platform/PidFile.h"
#include "platform/SingleInstance.h"
#include "securityLayer/app/CivetTls.h"
#include "libs/common/Constants.h"
#include "securityLayer/base/Images.h"
#include "securityLayer/app/MainDialog.h"
#include "securityLayer/base/Paths.h"
#include "securityLayer/slcore/AccessControl.h"
#include "securityLayer/base/RegexCache.h"
#include "securityLayer/base/SettingsStore.h"
#include "securityLayer/app/Startup.h"
#include "securityLayer/certnet/CaInstall.h"
#include "securityLayer/certnet/NetworkStartup.h"
#include "securityLayer/infobox/commands/InfoboxCommands.h"
#include "securityLayer/base/FileHelpers.h"
#include "securityLayer/slcore/SchemaCache.h"
#include "securityLayer/certnet/UpdateCheck.h"
#include "securityLayer/remote/QBIF.h"
#include "securityLayer/slcore/SecurityLayerProcessor.h"
#include "securityLayer/slcore/StylesheetWhitelist.h"
#include "securityLayer/slcore/XsltTransform.h"
#include "securityLayer/token/commands/CardCommands.h"
#include "securityLayer/token/commands/CreateSignatureXMLDSIG.h"
#include "securityLayer/certnet/BkuConfig.h"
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
    // an exception caught nowhere or a fatal signal ends the process with
    // exit code 1, after a line in the log
    platform::InstallFatalFaultHandlers();
    // the toolkit's own initialisation (command line: help and verbose only)
    if (!wxApp::OnInit())
        return false;
    // names
    SetAppName("Velmora");
    SetVendorName("Quillon GmbH");
    // directory layout, settings, language
    Paths* paths = Paths::getHandle();
    SettingsStore* settings = SettingsStore::getHandle();
    settings->Load();
    m_locale.reset(settings->SelectLanguage());

    // single instance: one lock per user in the state folder, which a start
    // without the session's variables finds as well, and one per session in
    // the run-time folder when the session has one of its own
    m_checker = std::make_unique<wxSingleInstanceChecker>();
    const std::string userLockDir = EnsureUserStateDir();
    const std::string sessionLockDir = EnsureRuntimeStateDir();
    bool anotherRunning = !m_checker->Create(SINGLE_INSTANCE_LOCK_NAME, wxString::FromUTF8(userLockDir)) ||
                          m_checker->IsAnotherRunning();
    if (!anotherRunning && sessionLockDir != userLockDir) {
        m_sessionChecker = std::make_unique<wxSingleInstanceChecker>();
        anotherRunning = !m_sessionChecker->Create(SINGLE_INSTANCE_LOCK_NAME, wxString::FromUTF8(sessionLockDir)) ||
                         m_sessionChecker->IsAnotherRunning();
    }
    if (anotherRunning) {
        OnExit();
        return false;
    }
    // other citizen-card software
    if (!CheckConflictingSoftware())
        return false;
    // installation switched inactive
    if (settings->Inaktiv) {
        OnExit();
        return false;
    }
    // web server library with TLS
    if (!InitCivetTls(paths->InstallDir))
        Logger::getHandle()->Error("error init civetweb library");
    LogMessageText("CivetWeb Version=", mg_version());
    // regular expressions
    RegisterRequestPatterns();
    RegisterHttpPatterns();
    // folders, old logs, default configuration files
    paths->CreateDirectories();
    RemoveOldLogFiles();
    paths->CopyDefaultConfigFiles();
    // log
    if (StartLogging())
        platform::SetFatalFaultLogFile(Logger::getHandle()->fileName);
    if (!settings->NormalizeNetworkSettings())
        Logger::getHandle()->Error("Irgendwas mit den Proxy Einstellungen stimmt nicht");
    LogConfiguration();
    // crypto library
    InitOpenSSL();
    // card middleware
    if (!CheckCardMiddleware()) {
        OnExit();
        return false;
    }
    // trusted CA certificates
    LoadCertificateStore();
    // signature library
    XMLDSIG2_Initialize();
    UseInitialisedXsltEngine();
    // pictures
    AppImages::getHandle();
    // the download helper takes the network settings
    InstallDownloadHelper();
    // the local CA and the HTTPS server's certificate, trusted by the browsers
    InstallCaCertificates();
    // access rules and remembered consents
    LoadAccessRulesAndConsents();
    // the user's stylesheet whitelist
    StylesheetWhitelist::getHandle()->Load(paths->GetStylesheetFile());
    // server rules
    BkuConfig::getHandle()->Load(paths->GetBkuConfigFile());
    // request schemas, and the folder whose stylesheets a stylesheet may load
    SchemaCache::getHandle()->Initialize(JoinPath(paths->InstallDir, "schema"));
    SetXsltDirectory(JoinPath(paths->InstallDir, "xslt"));
    // server-certificate cache, network callbacks
    StartNetwork();
    // the Security Layer engine answers the queued requests, with the
    // commands and card steps of the card subsystem and the network steps
    Quillon::RegisterCardSubsystem();
    Quillon::RegisterInfoboxSubsystem();
    RegisterNetworkSubsystem();
    Quillon::SetXhtmlCheckFunction(
        [](const std::string& document) { return SchemaCache::getHandle()->CheckXHtml(document); });
    Quillon::SetEtsi132BlacklistFunction(
        [](const std::string& dataUrl) { return BkuConfig::getHandle()->IsEtsi132Blacklisted(dataUrl); });
    InstallSecurityLayerEngine();
    InstallRemoteSessionProcessor();
    // the hidden main window; the program ends with it. From here on
    // a stop signal closes the window, and the pid file names the process.
    SetExitOnFrameDelete(true);
    InstallTerminationRelay([this] { RequestClose(); });
    m_ownsPidFile = WritePidFile();
    if (!m_mainDialog) {
        auto* dialog = new MainDialog(this);
        m_mainDialog = dialog;
        SetTopWindow(dialog);
        dialog->Hide();
    }
    return true;
}

int Application::OnExit()
{
    ReleaseSingletons();
    m_locale.reset();
    ReleaseProcessResources();
    m_sessionChecker.reset();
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
        m_mainDialog->GetMainObject().ProcessRequests();
}

void Application::OnUpdateTimerEvent(wxCommandEvent&)
{
    Logger::getHandle()->Debug("OnUpdateTimerEvent start");
    RunUpdateCheck();
    Logger::getHandle()->Debug("OnUpdateTimerEvent end");
}

void Application::RequestClose()
{
    if (m_mainDialog)
        m_mainDialog->RequestClose();
    else if (IsMainLoopRunning())
        ExitMainLoop();
}
