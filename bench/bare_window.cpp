// The floor of the start-up benchmark: a Qt Widgets program that shows an empty main
// window of Vexlor's size, and nothing else.
#include <QApplication>
#include <QMainWindow>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QMainWindow window;
  window.resize(497, 445);
  window.show();
  return QApplication::exec();
}
