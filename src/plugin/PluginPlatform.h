// The seams every plug-in object of the process is built with: the real Windows adapters and the
// configuration dialog.
#pragma once

#include "engine/Platform.h"

const CPlatform& PluginPlatform();
