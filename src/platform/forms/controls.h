#pragma once
// The controls the windows are built of, on Qt Widgets. Each binds its event as the
// form library does: the handler is called with the control as sender, and an
// exception that escapes it becomes the exception notice.
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QMenuBar>
#include <QPushButton>
#include <QToolButton>
#include <string>

#include "platform/forms/application.h"

class QAction;
class QMenu;

class TButton : public QPushButton {
 public:
  TButton(QWidget* parent, const std::string& name, const std::string& caption);
  TNotifyEvent OnClick;
  // Set on a button of a modal form: a click closes the form with this result.
  int ModalResult = 0;
};

class TSpeedButton : public QToolButton {
 public:
  TSpeedButton(QWidget* parent, const std::string& name);
  void SetHint(const std::string& hint);
  TNotifyEvent OnClick;
};

class TLabel : public QLabel {
 public:
  TLabel(QWidget* parent, const std::string& name, const std::string& caption);
  void SetCaption(const std::string& caption);
  std::string Caption() const;
  // Sized to its text (at least its designed size) whenever the caption changes.
  void SetAutoSize(bool autoSize);

 private:
  void AutoSizeToText();
  bool autoSize_ = false;
};

class TPanel : public QFrame {
 public:
  TPanel(QWidget* parent, const std::string& name);
};

class TBevel : public QFrame {
 public:
  TBevel(QWidget* parent, const std::string& name);
};

// A picture stretched to its box.
class TImage : public QLabel {
 public:
  TImage(QWidget* parent, const std::string& name);
  void SetPicture(const QPixmap& picture);
};

class TGroupBox : public QGroupBox {
 public:
  TGroupBox(QWidget* parent, const std::string& name, const std::string& caption);
};

// A status bar showing one text across its width.
class TStatusBar : public QLabel {
 public:
  TStatusBar(QWidget* parent, const std::string& name);
  void SetSimpleText(const std::string& text);
  std::string SimpleText() const;
};

class TMenuItem : public QObject {
 public:
  // A top-level item of a menu bar (it holds a drop-down menu) ...
  TMenuItem(QMenuBar* bar, const std::string& name, const std::string& caption);
  // ... or an item in a drop-down menu; caption "-" makes a separator.
  TMenuItem(TMenuItem* menu, const std::string& name, const std::string& caption);

  void SetEnabled(bool enabled);
  bool Enabled() const;
  std::string Caption() const;
  QAction* Action() const { return action_; }
  QMenu* Menu() const { return menu_; }
  TNotifyEvent OnClick;

 private:
  QAction* action_ = nullptr;
  QMenu* menu_ = nullptr;
};

class TMainMenu : public QMenuBar {
 public:
  TMainMenu(QWidget* parent, const std::string& name);
};

// The open-file dialog. Title and FileName are set before Execute; a confirmed name
// becomes FileName as a full path; Cancel keeps FileName as it was.
class TOpenDialog : public QObject {
 public:
  TOpenDialog(QObject* owner, const std::string& name);
  std::string Title;
  std::string FileName;
  std::string Filter;      // "Description|pattern"
  std::string DefaultExt;  // added to a name typed without extension
  bool Execute();
};

// A confirmed name as the dialog returns it: a full path, with the default extension
// added when the last name has none.
std::string CompleteFileName(const std::string& name, const std::string& defaultExt);
