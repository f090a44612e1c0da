// The class id of the empty plug-in, which the bench creates beside the real one.
#pragma once

#include <windows.h>

// {F9016B33-2F04-433E-88FB-BA9E824D779D}
inline const CLSID CLSID_EmptyPlugin = {
    0xf9016b33, 0x2f04, 0x433e, {0x88, 0xfb, 0xba, 0x9e, 0x82, 0x4d, 0x77, 0x9d}};
