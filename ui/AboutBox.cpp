/*
 * Sets up a dialog from its template, with no handling beyond CDialog's.
 */
#include "AboutBox.h"

CAboutBox::CAboutBox() : CDialog(CAboutBox::IDD) {}

CAboutBox::~CAboutBox() = default;

void CAboutBox::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
}

BEGIN_MESSAGE_MAP(CAboutBox, CDialog)
END_MESSAGE_MAP()
