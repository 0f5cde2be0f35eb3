#pragma once
// The About box, and the Help menu's commands.
#include "platform/forms/controls.h"
#include "platform/forms/form.h"

class TAbout_Kestan : public TForm {
 public:
  TAbout_Kestan();

  TLabel* Title;
  TImage* Image1;
  TButton* Button1;
  TLabel* Maker;
  TLabel* Rights;
  TLabel* Mail;
  TLabel* Web;
  TLabel* Phone;
};

extern TAbout_Kestan* About_Kestan;

namespace about {

inline constexpr const char* kGreetingCaption = "Have a Nice Day";
inline constexpr const char* kNoUserName = "Your user name cannot be read.";

// "&About...": greets the user by login name in a box that blocks no window, waits for
// it to close, then shows the About box.
void ShowAbout();
// "&Help": the help file's contents.
void ShowHelpContents();

}  // namespace about
