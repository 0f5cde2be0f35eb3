#include "about/another.h"

#include "platform/forms/pictures.h"

TAbout_Kestan* About_Kestan = nullptr;

TAbout_Kestan::TAbout_Kestan() : TForm("About_Kestan") {
  SetCaption("About Kestan");
  SetBorder(TBorderStyle::bsDialog, false, false);
  SetPosition(TPosition::poScreenCenter);
  setFont(DefaultFont(11));
  SetClientSize(237, 179);
}
