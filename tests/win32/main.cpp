// The doctest runner of the adapter tests under Wine.
#define DOCTEST_CONFIG_IMPLEMENT
#include <doctest/doctest.h>

#include "support/Emulation.h"

ZIMBLER_DOCTEST_MAIN_SAYING_WHAT_EMULATION_LEAVES_OUT
