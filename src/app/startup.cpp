#include "app/startup.h"

#include <QApplication>

#include "about/another.h"
#include "app/kestan_main.h"
#include "platform/forms/application.h"
#include "platform/forms/pictures.h"
#include "platform/forms/warm_up.h"
#include "prohibition/entries_floater.h"

#ifndef VEXLOR_BUILD_HELP_FILE
#define VEXLOR_BUILD_HELP_FILE "help/kestan.hlp"
#endif

namespace app {

void StartUp(int& argc, char** argv) {
  FirstShow = 1;
  StartUpWarmUp warmUp;
  auto* application = new TApplication(argc, argv);
  warmUp.ApplicationMade();
  application->Initialize();
  application->SetTitle("Kestan");
  // Every window, the boxes and the help viewer among them, shows the program's icon,
  // and desktops tie them to the program's desktop entry.
  QApplication::setWindowIcon(PictureIcon(QStringLiteral(":/pictures/vexlor.svg")));
  QGuiApplication::setDesktopFileName(QStringLiteral("vexlor"));
  application->SetHelpFile(VEXLOR_BUILD_HELP_FILE);
  application->CreateForm(Kestan_Main);
  application->CreateForm(About_Kestan);
  application->CreateForm(Entries_Kestan);
}

void ShutDown() { delete Application; }

int Main(int argc, char** argv) {
  try {
    StartUp(argc, argv);
    Application->Run();
  } catch (...) {
    if (Application) Application->HandleException();
  }
  ShutDown();
  return 0;
}

}  // namespace app
