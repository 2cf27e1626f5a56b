// Resource ids of the program: read by the C++ code and the resource scripts.
#ifndef QV_RESOURCE_H
#define QV_RESOURCE_H

#define IDM_ABOUTBOX 0x0010
#define IDD_ABOUTBOX 100
#define IDS_ABOUTBOX 101
#define IDD_CONSOLE_DIALOG 102
#define IDI_CONSOLE 128

#define IDC_PLAY_WAV_FILE 1001
#define IDC_POWER_UP 1002
#define IDC_PULL_PP 1003
#define IDC_PLUG_PP 1004
#define IDC_POWER_OFF 1005
#define IDC_PRELOAD1 1006
#define IDC_PRELOAD2 1007
#define IDC_PRELOAD3 1008
#define IDC_PLAY_PRELOAD1 1009
#define IDC_PLAY_PRELOAD2 1010
#define IDC_PLAY_PRELOAD3 1011

#endif
