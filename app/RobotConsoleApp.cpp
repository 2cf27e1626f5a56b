#include "RobotConsoleApp.h"

#include "RobotConsoleDlg.h"

BEGIN_MESSAGE_MAP(CRobotConsoleApp, CWinApp)
ON_COMMAND(ID_HELP, CWinApp::OnHelp)
END_MESSAGE_MAP()

CRobotConsoleApp::CRobotConsoleApp() = default;

CRobotConsoleApp::~CRobotConsoleApp() = default;

CRobotConsoleApp theApp;

BOOL CRobotConsoleApp::InitInstance() {
    Enable3dControlsStatic();

    CRobotConsoleDlg dlg;
    // The console opens the sound device on the main window and the About
    // box takes it as owner, so it must be the main window before it runs.
    m_pMainWnd = &dlg;
    dlg.DoModal();

    // The console has closed: end the program instead of starting the
    // application's own message loop.
    return FALSE;
}
