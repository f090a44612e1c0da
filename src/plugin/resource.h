// Resource ids of the module's own resources: the string table the player's plug-in list reads.
#pragma once

#define IDS_PLUGIN_NAME 102
#define IDS_PLUGIN_DESCRIPTION 103
