// The common dialogs of the class library: the open/save file dialog.
#ifndef QV_AFXDLGS_H
#define QV_AFXDLGS_H

#include "afxwin.h"

class CFileDialog : public CDialog {
public:
    // bOpenFileDialog TRUE: an open dialog, else a save dialog. lpszFilter is
    // "Description|*.ext;*.ext2|...||", null to list every file. With no
    // parent the application's main window owns the dialog.
    explicit CFileDialog(BOOL bOpenFileDialog, LPCTSTR lpszDefExt = nullptr, LPCTSTR lpszFileName = nullptr,
                         DWORD dwFlags = OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, LPCTSTR lpszFilter = nullptr,
                         CWnd* pParentWnd = nullptr);
    ~CFileDialog() override;

    // IDOK when a file was chosen, IDCANCEL otherwise. On IDOK, unless
    // OFN_NOCHANGEDIR is set, the current directory is the file's folder.
    INT_PTR DoModal() override;

    // The chosen file's full path, and its name without the folder; empty
    // unless the dialog ended with IDOK. File-system bytes, not re-encoded.
    CString GetPathName() const;
    CString GetFileName() const;
    CString GetFileExt() const;

private:
    BOOL m_bOpenFileDialog;
    CString m_defExt;
    CString m_initialName;
    DWORD m_flags;
    CString m_filter;
    bool m_hasFilter;
    CString m_pathName;
};

#endif
