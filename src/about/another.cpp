/*
 * Builds the About dialog at fixed design coordinates: a bold title, a picture, an OK button and
 * contact labels, with the non-wrapping labels widened around their centres to fit their text.
 * ShowAbout first shows a system message greeting the login name and then runs the About box
 * modally; ShowHelpContents names the help file and asks for its contents.
 */
#include "about/another.h"

#include <algorithm>

#include "platform/forms/dialogs.h"
#include "platform/forms/pictures.h"
#include "platform/os/help.h"
#include "platform/os/user.h"

// ShowAbout calls ShowModal through this pointer, so it must be assigned before the menu can reach
// it.
TAbout_Kestan* About_Kestan = nullptr;

TAbout_Kestan::TAbout_Kestan() : TForm("About_Kestan") {
  SetCaption("About Kestan");
  SetBorder(TBorderStyle::bsDialog, false, false);
  SetPosition(TPosition::poScreenCenter);
  setFont(DefaultFont(11));
  SetClientSize(237, 179);
  QWidget* client = Client();

  Title = Place(new TLabel(client, "Title", "Vexlor"), 59, 8, 133, 19);
  QFont title(QStringLiteral("Arial"));
  // A pixel size, so the title keeps its height whatever the screen resolution.
  title.setPixelSize(16);
  title.setBold(true);
  Title->setFont(title);
  Title->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
  QPalette black = Title->palette();
  black.setColor(QPalette::WindowText, Qt::black);
  Title->setPalette(black);

  Image1 = Place(new TImage(client, "Image1"), 8, 32, 89, 81);
  Image1->SetPicture(RenderPicture(QStringLiteral(":/pictures/decoration.svg"), QSize(130, 122)));

  Button1 = Place(new TButton(client, "Button1", "O&K"), 70, 120, 97, 25);
  Button1->ModalResult = mrOk;
  Button1->setDefault(true);
  // Index 0 gives the OK button focus first.
  SetTabOrder(Button1, 0);

  // The maker's labels: the texts are this project's own.
  Maker = Place(new TLabel(client, "Maker", "Vexlor team"), 152, 32, 46, 26);
  Maker->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Maker->setWordWrap(true);
  Rights = Place(new TLabel(client, "Rights", "All rights kept"), 136, 64, 83, 13);
  Rights->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Mail = Place(new TLabel(client, "Mail", "help@vexlor.test"), 120, 80, 105, 13);
  Web = Place(new TLabel(client, "Web", "vexlor.test"), 112, 96, 102, 16);
  Web->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  Web->setWordWrap(true);
  Web->setFont(DefaultFont(13));
  Phone = Place(new TLabel(client, "Phone", "Phone +1 555 0100"), 8, 160, 225, 17);
  Phone->setAlignment(Qt::AlignCenter);
  // No label takes focus, so keyboard focus stays on the button.
  for (TLabel* l : {Maker, Rights, Mail, Web, Phone}) {
    l->setFocusPolicy(Qt::NoFocus);
    // About its designed centre, within the box; a word-wrapping label wraps instead.
    if (!l->wordWrap() && FitToText(l, TextGrowth::AboutCentre, 237)) {
      l->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
    }
  }
}

namespace about {

void ShowAbout() {
  const std::optional<std::string> user = os::GetUserName();
  // Falls back to the fixed notice when no login name can be read.
  SystemMessageBox(user ? *user : kNoUserName, kGreetingCaption);
  About_Kestan->ShowModal();
}

void ShowHelpContents() {
  Application->SetHelpFile("kestan.hlp");
  Application->HelpCommand(os::HELP_CONTENTS, 0);
}

}  // namespace about
