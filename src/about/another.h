#pragma once
// The About box.
#include "platform/forms/controls.h"
#include "platform/forms/form.h"

class TAbout_Kestan : public TForm {
 public:
  TAbout_Kestan();
};

extern TAbout_Kestan* About_Kestan;
