#include "RobotConsoleDlg.h"

#include "AboutBox.h"
#include "PreloadSlots.h"
#include "afxdlgs.h"

namespace {
constexpr int kSlotPreload1 = kConsolePreloadSlots[0];
constexpr int kSlotPreload2 = kConsolePreloadSlots[1];
constexpr int kSlotPreload3 = kConsolePreloadSlots[2];

// Posted by the thread that reads a file when it has read it.
constexpr UINT WM_SOUND_LOADED = WM_APP + 1;
}  // namespace

CRobotConsoleDlg::CRobotConsoleDlg(CWnd* pParent) : CDialog(CRobotConsoleDlg::IDD, pParent), m_actions(m_controller) {
    m_hIcon = AfxGetApp()->LoadIcon(IDI_CONSOLE);
}

CRobotConsoleDlg::~CRobotConsoleDlg() = default;

void CRobotConsoleDlg::DoDataExchange(CDataExchange* pDX) {
    CDialog::DoDataExchange(pDX);
}

BEGIN_MESSAGE_MAP(CRobotConsoleDlg, CDialog)
ON_WM_SYSCOMMAND()
ON_WM_PAINT()
ON_WM_QUERYDRAGICON()
ON_BN_CLICKED(IDC_PLAY_WAV_FILE, OnPlayWavFile)
ON_BN_CLICKED(IDC_POWER_UP, OnPowerUp)
ON_BN_CLICKED(IDC_POWER_OFF, OnPowerOff)
ON_BN_CLICKED(IDC_PULL_PP, OnPullPP)
ON_BN_CLICKED(IDC_PLUG_PP, OnPlugPP)
ON_BN_CLICKED(IDC_PRELOAD1, OnPreload1)
ON_BN_CLICKED(IDC_PRELOAD2, OnPreload2)
ON_BN_CLICKED(IDC_PRELOAD3, OnPreload3)
ON_BN_CLICKED(IDC_PLAY_PRELOAD1, OnPlayPreload1)
ON_BN_CLICKED(IDC_PLAY_PRELOAD2, OnPlayPreload2)
ON_BN_CLICKED(IDC_PLAY_PRELOAD3, OnPlayPreload3)
ON_MESSAGE(WM_SOUND_LOADED, OnSoundLoaded)
END_MESSAGE_MAP()

BOOL CRobotConsoleDlg::OnInitDialog() {
    CDialog::OnInitDialog();

    CMenu* pSysMenu = GetSystemMenu(FALSE);
    if (pSysMenu != nullptr) {
        CString strAboutMenu;
        strAboutMenu.LoadString(IDS_ABOUTBOX);
        if (!strAboutMenu.IsEmpty()) {
            pSysMenu->AppendMenu(MF_SEPARATOR);
            pSysMenu->AppendMenu(MF_STRING, IDM_ABOUTBOX, strAboutMenu);
        }
    }

    SetIcon(m_hIcon, TRUE);
    SetIcon(m_hIcon, FALSE);

    // The device failure has been shown already; close as soon as the modal loop runs.
    if (!m_controller.OpenDevice(AfxGetMainWnd()->GetSafeHwnd())) {
        PostMessage(WM_CLOSE, 0, 0);
    }

    UpdateButtons(FALSE);

    const HWND window = GetSafeHwnd();
    m_actions.SetWake([window] { ::PostMessage(window, WM_SOUND_LOADED, 0, 0); });
    return TRUE;
}

void CRobotConsoleDlg::OnSysCommand(UINT nID, LPARAM lParam) {
    // Windows uses the low four bits of a system command internally, so they are masked off first:
    // 0x0013 still matches 0x0010. IDM_ABOUTBOX must therefore keep those bits clear.
    if ((nID & 0xFFF0) == IDM_ABOUTBOX) {
        CAboutBox dlgAbout;
        dlgAbout.DoModal();
    } else {
        CDialog::OnSysCommand(nID, lParam);
    }
}

void CRobotConsoleDlg::OnPaint() {
    if (IsIconic()) {
        CPaintDC dc(this);
        SendMessage(WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc.GetSafeHdc()), 0);

        int cxIcon = GetSystemMetrics(SM_CXICON);
        int cyIcon = GetSystemMetrics(SM_CYICON);
        CRect rect;
        GetClientRect(&rect);
        // Centres the icon, with the 1 rounding an odd gap up: a width of 35 and an icon of 32
        // give (35 - 32 + 1) / 2 = 2.
        int x = (rect.Width() - cxIcon + 1) / 2;
        int y = (rect.Height() - cyIcon + 1) / 2;

        dc.DrawIcon(x, y, m_hIcon);
    } else {
        CDialog::OnPaint();
    }
}

HCURSOR CRobotConsoleDlg::OnQueryDragIcon() {
    return static_cast<HCURSOR>(m_hIcon);
}

// Power Up and Plug PP are enabled together when unpowered, the opposite set when powered. The
// three preload buttons and Exit are left alone, so slots can be filled in either state.
void CRobotConsoleDlg::UpdateButtons(BOOL powered) {
    const BOOL on = powered ? TRUE : FALSE;
    const BOOL off = powered ? FALSE : TRUE;
    GetDlgItem(IDC_POWER_UP)->EnableWindow(off);
    GetDlgItem(IDC_POWER_OFF)->EnableWindow(on);
    GetDlgItem(IDC_PULL_PP)->EnableWindow(on);
    GetDlgItem(IDC_PLUG_PP)->EnableWindow(off);
    GetDlgItem(IDC_PLAY_WAV_FILE)->EnableWindow(on);
    GetDlgItem(IDC_PLAY_PRELOAD1)->EnableWindow(on);
    GetDlgItem(IDC_PLAY_PRELOAD2)->EnableWindow(on);
    GetDlgItem(IDC_PLAY_PRELOAD3)->EnableWindow(on);
}

CString CRobotConsoleDlg::PromptForWaveFile() {
    CFileDialog dlg(TRUE, nullptr, nullptr, OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT, nullptr, nullptr);
    dlg.DoModal();
    return dlg.GetFileName();
}

// The buttons' states follow each click at once, whether its action runs now
// or waits for a file being read: they are what the clicks made so far give,
// as if every file were read in no time, so that no click is taken that the
// state its earlier clicks leave would refuse.
void CRobotConsoleDlg::OnPlayWavFile() {
    CString name = PromptForWaveFile();
    m_actions.PlayFile(name);
}

void CRobotConsoleDlg::OnPowerUp() {
    UpdateButtons(TRUE);
    m_actions.PowerUp();
}

void CRobotConsoleDlg::OnPowerOff() {
    UpdateButtons(FALSE);
    m_actions.PowerOff();
}

void CRobotConsoleDlg::OnPullPP() {
    m_actions.PullPP();
    UpdateButtons(FALSE);
}

void CRobotConsoleDlg::OnPlugPP() {
    m_actions.PlugPP();
    UpdateButtons(TRUE);
}

void CRobotConsoleDlg::OnPreload1() {
    m_actions.Preload(kSlotPreload1, PromptForWaveFile());
}

void CRobotConsoleDlg::OnPreload2() {
    m_actions.Preload(kSlotPreload2, PromptForWaveFile());
}

void CRobotConsoleDlg::OnPreload3() {
    m_actions.Preload(kSlotPreload3, PromptForWaveFile());
}

void CRobotConsoleDlg::OnPlayPreload1() {
    m_actions.PlayPreload(kSlotPreload1);
}

void CRobotConsoleDlg::OnPlayPreload2() {
    m_actions.PlayPreload(kSlotPreload2);
}

void CRobotConsoleDlg::OnPlayPreload3() {
    m_actions.PlayPreload(kSlotPreload3);
}

BOOL CRobotConsoleDlg::IsReadingFile() const {
    return m_actions.Idle() ? FALSE : TRUE;
}

LRESULT CRobotConsoleDlg::OnSoundLoaded(WPARAM, LPARAM) {
    m_actions.Resume();
    return 0;
}
