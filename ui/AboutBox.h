// The About box: names the program and its version.
#ifndef QV_ABOUT_BOX_H
#define QV_ABOUT_BOX_H

#include "afxwin.h"
#include "resource.h"

class CAboutBox : public CDialog {
public:
    CAboutBox();
    ~CAboutBox() override;

    enum { IDD = IDD_ABOUTBOX };

protected:
    void DoDataExchange(CDataExchange* pDX) override;

    DECLARE_MESSAGE_MAP()
};

#endif
