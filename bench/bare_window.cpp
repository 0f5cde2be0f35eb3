// The floors of the start-up benchmark: a Qt Widgets program that shows an empty main
// window of Vexlor's size, and nothing else; and, built with
// BARE_WINDOW_MEASURES_A_LABEL, the same window with one label sized to its text before
// it shows, the least a window does to show a line of text at its own width. That
// measurement alone makes Qt read fontconfig's configuration, list the installed fonts,
// load a face and start its accessibility bridge before the window is mapped, which the
// empty window each leaves until after.
#include <QApplication>
#include <QMainWindow>
#ifdef BARE_WINDOW_MEASURES_A_LABEL
#include <QLabel>
#endif

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.resize(497, 445);
#ifdef BARE_WINDOW_MEASURES_A_LABEL
  QLabel label(QStringLiteral("Caption of Window"), &window);
  label.move(192, 36);
  label.adjustSize();
#endif
  window.show();
  return QApplication::exec();
}
