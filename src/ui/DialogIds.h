// Resource ids of the configuration dialog (template 102) and the directories dialog (3012).
#pragma once

#define IDD_HARKVALE_CONFIG 102
#define IDD_INCLUDE_EXCLUDE 3012

// Configuration dialog. Save and Cancel are IDOK (1) and IDCANCEL (2).
#define IDC_HELP_BUTTON 3
#define IDC_VIEW_LOG 4
#define IDC_USERNAME 1003
#define IDC_PASSWORD 1004
#define IDC_PROXY_USER 1006
#define IDC_PROXY_PASSWORD 1007
#define IDC_PROXY_SERVER 1008
#define IDC_PROXY_PORT 1010
#define IDC_ENABLE_PLUGIN 1020
#define IDC_FORCE_CONNECTION 1021
#define IDC_SHOW_UPGRADE 1022
#define IDC_CACHE_STATS 3000
#define IDC_APP_VERSION 3001
#define IDC_LAST_SUBMITTED 3002
#define IDC_USE_PROXY 3005
#define IDC_USE_PROXY_AUTH 3006
#define IDC_INCLUDE_EXCLUDE 3023
#define IDC_CLEAR_USER 3024
#define IDC_SERVER 3025
#define IDC_EXPORT_PLAYS 3026
#define IDC_SEND_REFUSED 3028
#define IDC_SERVER_HINT 3029

// Directories dialog. Save and Cancel are IDOK (1) and IDCANCEL (2).
#define IDC_REMOVE_ALL 3013
#define IDC_REMOVE 3014
#define IDC_ADD 3015
#define IDC_NEW_PATH 3016
#define IDC_BROWSE 3017
#define IDC_INCLUDE 3021
#define IDC_EXCLUDE 3022
#define IDC_DIRECTORIES 3027
