// Numbers of Corvane's dialogs, strings, icon and controls, as the window layout knows them.
#pragma once

inline constexpr int IDD_ABOUTBOX = 100;
inline constexpr int IDS_ABOUTBOX = 101;
inline constexpr int IDD_CORVANE_DIALOG = 102;
inline constexpr int IDR_MAINFRAME = 128;

inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Channel n (1..16) is IDC_CHANNEL1 + n - 1.
inline constexpr int IDC_CHANNEL1 = 1003;
inline constexpr int IDC_ALL_ON = 1019;
inline constexpr int IDC_ALL_OFF = 1020;
inline constexpr int IDC_PORT_BUTTON = 1022;
inline constexpr int IDC_READ_ADDRESS = 1028;
inline constexpr int IDC_PORT_SELECT = 1030;
inline constexpr int IDC_ADDRESS_SELECT = 1031;
inline constexpr int IDC_WRITE_ADDRESS = 1032;
inline constexpr int IDC_STATIC = -1;

// The entry the dialog adds after a separator to its window menu; the low four bits of a
// window-menu command are the system's own and are ignored when matching it.
inline constexpr unsigned IDM_ABOUTBOX = 0x0010;
inline constexpr unsigned SC_CLOSE = 0xF060;
