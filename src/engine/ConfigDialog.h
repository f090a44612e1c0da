// The opener of the modeless configuration dialog, supplied by the Windows layer.
#pragma once

#include "core/Questions.h"

class CZimbler;

// One configuration dialog per process.
class IConfigDialog {
  public:
    virtual ~IConfigDialog() = default;
    // True while the dialog window exists.
    virtual bool Exists() = 0;
    // Shows the existing window and brings it to the front.
    virtual void Show() = 0;
    // Makes `engine` the one the dialog works on and creates the window owned by `owner` (may be
    // null); false when it could not be created.
    virtual bool Create(CZimbler& engine, WindowHandle owner) = 0;
    // Destroys the window if it exists.
    virtual void Destroy() = 0;
};
