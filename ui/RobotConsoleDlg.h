// The console: twelve buttons that drive the robot's sounds.
#ifndef QV_ROBOT_CONSOLE_DLG_H
#define QV_ROBOT_CONSOLE_DLG_H

#include "RobotActionQueue.h"
#include "RobotSoundController.h"
#include "afxwin.h"
#include "resource.h"

class CRobotConsoleDlg : public CDialog {
public:
    explicit CRobotConsoleDlg(CWnd* pParent = nullptr);
    ~CRobotConsoleDlg() override;

    enum { IDD = IDD_CONSOLE_DIALOG };

    // Enables the buttons of the powered state (non-zero) or of the unpowered one.
    void UpdateButtons(BOOL powered);

    // Some click's action still waits for a file to be read.
    BOOL IsReadingFile() const;

protected:
    HICON m_hIcon;
    CRobotSoundController m_controller;
    // The clicks' actions on m_controller, in click order, with files read
    // off this thread; made after the controller, ended before it.
    CRobotActionQueue m_actions;

    void DoDataExchange(CDataExchange* pDX) override;
    BOOL OnInitDialog() override;

    // The open-file prompt; the chosen file's name without its folder, or
    // empty after a cancel. The prompt leaves the current directory at the
    // file's folder, so the bare name opens it.
    CString PromptForWaveFile();

    afx_msg void OnSysCommand(UINT nID, LPARAM lParam);
    afx_msg void OnPaint();
    afx_msg HCURSOR OnQueryDragIcon();
    afx_msg void OnPlayWavFile();
    afx_msg void OnPowerUp();
    afx_msg void OnPowerOff();
    afx_msg void OnPullPP();
    afx_msg void OnPlugPP();
    afx_msg void OnPreload1();
    afx_msg void OnPreload2();
    afx_msg void OnPreload3();
    afx_msg void OnPlayPreload1();
    afx_msg void OnPlayPreload2();
    afx_msg void OnPlayPreload3();
    // A file has been read: the actions that waited for it run.
    afx_msg LRESULT OnSoundLoaded(WPARAM wParam, LPARAM lParam);

    DECLARE_MESSAGE_MAP()
};

#endif
