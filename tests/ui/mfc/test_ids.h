// Resource ids of the window layer's test dialogs.
#ifndef QV_MFC_TEST_IDS_H
#define QV_MFC_TEST_IDS_H

#define IDD_TEST_MAIN 200
#define IDD_TEST_BOX 201
#define IDD_TEST_PLAIN 202
#define IDS_TEST_ITEM 300
#define IDC_FIRST 1001
#define IDC_SECOND 1002
#define IDC_HIDDEN 1003
#define IDC_NO_TAB 1004
#define IDC_LABEL 1005
#define IDC_PLAIN_LABEL 1006

#endif
