/*
 * Wraps Qt widgets as the form library's controls, each named by its object name and with clicks
 * routed through CallHandler, so an escaping exception becomes the exception notice. A TButton
 * with a ModalResult sets its modal form's result before its OnClick runs. A TMenuItem made on a
 * bar holds a drop-down menu that later items are added to. TOpenDialog::Execute goes through
 * RunBox, so a test handler or the terminate request can answer for the dialog, and a confirmed
 * name passes through CompleteFileName.
 */
#include "platform/forms/controls.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMenu>
#include <algorithm>

#include "platform/forms/dialogs.h"
#include "platform/forms/form.h"
#include "platform/forms/qt_text.h"
#include "platform/os/files.h"

namespace {

void Name(QObject* o, const std::string& name) { o->setObjectName(QString::fromStdString(name)); }

// nullptr when the widget's top-level window is not a TForm.
TForm* FormOf(QWidget* w) { return dynamic_cast<TForm*>(w->window()); }

}  // namespace

TButton::TButton(QWidget* parent, const std::string& name, const std::string& caption)
    : QPushButton(Q(caption), parent) {
  Name(this, name);
  // Without this a button in a dialog would become the default, and take Enter, just by getting
  // the focus.
  setAutoDefault(false);
  connect(this, &QPushButton::clicked, this, [this] {
    // The result is set first, and OnClick still runs after it; a ModalResult of 0, or a form that
    // is not modal, closes nothing.
    if (ModalResult != 0) {
      if (TForm* form = FormOf(this); form && form->IsModal()) form->SetModalResult(ModalResult);
    }
    CallHandler(OnClick, this);
  });
}

TSpeedButton::TSpeedButton(QWidget* parent, const std::string& name) : QToolButton(parent) {
  Name(this, name);
  setAutoRaise(true);
  // Clicking it leaves the keyboard focus on the control that had it.
  setFocusPolicy(Qt::NoFocus);
  connect(this, &QToolButton::clicked, this, [this] { CallHandler(OnClick, this); });
}

void TSpeedButton::SetHint(const std::string& hint) {
  setToolTip(Q(hint));
  // The hint also names the button for accessibility, since it may show only an icon.
  setAccessibleName(Q(hint));
}

TLabel::TLabel(QWidget* parent, const std::string& name, const std::string& caption) : QLabel(Q(caption), parent) {
  Name(this, name);
  // A caption containing '<' is shown as typed, never read as rich text.
  setTextFormat(Qt::PlainText);
}

void TLabel::SetCaption(const std::string& caption) {
  setText(Q(caption));
  if (autoSize_) AutoSizeToText();
}

void TLabel::SetAutoSize(bool autoSize) {
  autoSize_ = autoSize;
  if (autoSize_) AutoSizeToText();
}

void TLabel::AutoSizeToText() {
  // Grows to its text from where it stands, as a label sized to its caption does, so a
  // face wider or taller than the designed one never clips it.
  FitToText(this, TextGrowth::Rightward);
  // Only grows: a label already taller than its text keeps its height.
  if (const int tall = sizeHint().height(); tall > height()) resize(width(), tall);
}

std::string TLabel::Caption() const { return text().toStdString(); }

TPanel::TPanel(QWidget* parent, const std::string& name) : QFrame(parent) {
  Name(this, name);
  setFrameStyle(QFrame::Panel | QFrame::Raised);
  setFocusPolicy(Qt::NoFocus);
}

TBevel::TBevel(QWidget* parent, const std::string& name) : QFrame(parent) {
  Name(this, name);
  setFrameStyle(QFrame::HLine | QFrame::Sunken);
}

TImage::TImage(QWidget* parent, const std::string& name) : QLabel(parent) {
  Name(this, name);
  setScaledContents(true);
}

void TImage::SetPicture(const QPixmap& picture) { setPixmap(picture); }

TGroupBox::TGroupBox(QWidget* parent, const std::string& name, const std::string& caption)
    : QGroupBox(Q(caption), parent) {
  Name(this, name);
}

TStatusBar::TStatusBar(QWidget* parent, const std::string& name) : QLabel(parent) {
  Name(this, name);
  setFrameStyle(QFrame::Panel | QFrame::Sunken);
  setIndent(3);
  setTextFormat(Qt::PlainText);
}

void TStatusBar::SetSimpleText(const std::string& text) { setText(Q(text)); }

std::string TStatusBar::SimpleText() const { return text().toStdString(); }

TMenuItem::TMenuItem(QMenuBar* bar, const std::string& name, const std::string& caption) : QObject(bar) {
  Name(this, name);
  menu_ = bar->addMenu(Q(caption));
  // The drop-down menu gets the same name as the item, so a search by name finds it as well.
  menu_->setObjectName(QString::fromStdString(name));
  action_ = menu_->menuAction();
}

TMenuItem::TMenuItem(TMenuItem* menu, const std::string& name, const std::string& caption) : QObject(menu) {
  Name(this, name);
  // A separator connects no handler, so its OnClick is never called.
  if (caption == "-") {
    action_ = menu->Menu()->addSeparator();
  } else {
    action_ = menu->Menu()->addAction(Q(caption));
    connect(action_, &QAction::triggered, this, [this] { CallHandler(OnClick, this); });
  }
  action_->setObjectName(QString::fromStdString(name));
}

void TMenuItem::SetEnabled(bool enabled) { action_->setEnabled(enabled); }

bool TMenuItem::Enabled() const { return action_->isEnabled(); }

std::string TMenuItem::Caption() const { return action_->text().toStdString(); }

TMainMenu::TMainMenu(QWidget* parent, const std::string& name) : QMenuBar(parent) { Name(this, name); }

TOpenDialog::TOpenDialog(QObject* owner, const std::string& name) : QObject(owner) { Name(this, name); }

bool TOpenDialog::Execute() {
  BoxRequest request;
  request.kind = BoxKind::OpenFile;
  request.text = Title;
  request.caption = Title;
  request.fileName = FileName;
  const BoxReply reply = RunBox(request, [this] {
    QFileDialog dialog(Application ? Application->MainForm() : nullptr, Q(Title));
    // Qt's own dialog, the same on every desktop, which names files that do not exist.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setOption(QFileDialog::DontConfirmOverwrite);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::AnyFile);
    // "Data files|*.dat" becomes the filter "Data files (*.dat)"; a Filter without '|' sets no
    // filter.
    const auto bar = Filter.find('|');
    if (bar != std::string::npos) {
      dialog.setNameFilter(Q(Filter.substr(0, bar)) + QStringLiteral(" (") + Q(Filter.substr(bar + 1)) +
                           QStringLiteral(")"));
    }
    dialog.setDefaultSuffix(Q(DefaultExt));
    dialog.setDirectory(QDir::current());
    dialog.selectFile(QFile::decodeName(FileName.c_str()));
    bool closedByTerminate = false;
    // Registered for the terminate request, which rejects the dialog; the flag turns that into
    // Cancel.
    const RunningBox running([&] {
      closedByTerminate = true;
      dialog.reject();
    });
    if (dialog.exec() != QDialog::Accepted || closedByTerminate || dialog.selectedFiles().isEmpty()) {
      return BoxReply{mrCancel, {}};
    }
    return BoxReply{mrOk,
                    QFile::encodeName(QFileInfo(dialog.selectedFiles().front()).absoluteFilePath()).toStdString()};
  });
  // Anything but mrOk, including the close result given after a terminate, leaves FileName
  // unchanged.
  if (reply.result != mrOk) return false;
  FileName = CompleteFileName(reply.fileName, DefaultExt);
  return true;
}

std::string CompleteFileName(const std::string& name, const std::string& defaultExt) {
  std::string path = name;
  // A name not starting with '/' is taken relative to the current directory; an empty name stays
  // empty.
  if (!path.empty() && path.front() != '/') {
    path = QFile::encodeName(QDir::current().absoluteFilePath(QFile::decodeName(path.c_str()))).toStdString();
  }
  const std::string_view last = os::SplitPath(path).name;
  // The extension is added only when the last name has no dot: "report" with "txt" becomes
  // "report.txt", while "report.dat" and an empty DefaultExt leave the path as it is.
  if (!defaultExt.empty() && !last.empty() && last.find('.') == std::string::npos) path += "." + defaultExt;
  return path;
}
