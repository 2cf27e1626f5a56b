// The application object: runs the console dialog and ends.
#ifndef QV_ROBOT_CONSOLE_APP_H
#define QV_ROBOT_CONSOLE_APP_H

#include "afxwin.h"

class CRobotConsoleApp : public CWinApp {
public:
    CRobotConsoleApp();
    ~CRobotConsoleApp() override;

    BOOL InitInstance() override;

    DECLARE_MESSAGE_MAP()
};

extern CRobotConsoleApp theApp;

#endif
