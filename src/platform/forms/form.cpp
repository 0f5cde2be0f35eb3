/*
 * TForm builds a top-level window from a vertical layout with no margins, holding an optional menu
 * bar above a client widget in which controls sit at fixed geometry. Tab order and help context
 * are kept as dynamic properties on any control, and the first showing turns the tab orders into
 * the focus chain. Every showing passes through ShowWindow, which places the form once and runs
 * the show handler; SetVisible also reports the showing to the application, and ShowModal runs a
 * nested event loop through RunBox until SetModalResult, Esc or a close gives a result. Activation
 * and hides made by the program are reported to the application from event.
 */
#include "platform/forms/form.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>

#include "platform/forms/controls.h"
#include "platform/forms/dialogs.h"
#include "platform/forms/qt_text.h"

namespace {
constexpr const char* kTabOrderProperty = "vexlorTabOrder";
constexpr const char* kHelpContextProperty = "vexlorHelpContext";
}  // namespace

void SetTabOrder(QWidget* control, int order) { control->setProperty(kTabOrderProperty, order); }

int TabOrderOf(const QWidget* control) {
  const QVariant v = control->property(kTabOrderProperty);
  // -1 means no tab order was given, and CollectTabChain leaves such a control out of the chain.
  return v.isValid() ? v.toInt() : -1;
}

void SetHelpContext(QWidget* control, int context) { control->setProperty(kHelpContextProperty, context); }

int HelpContextOf(const QWidget* control) {
  const QVariant v = control->property(kHelpContextProperty);
  // 0 means no help context, which is also why Place stores one only when it is nonzero.
  return v.isValid() ? v.toInt() : 0;
}

void SetBounds(QWidget* control, int left, int top, int width, int height) {
  control->setGeometry(left, top, width, height);
}

bool FitToText(QWidget* control, TextGrowth growth, int room) {
  // The size hint's width is taken as the width the text needs; a hint at or below the current
  // width returns false, so a control is never narrowed.
  const int need = control->sizeHint().width();
  if (need <= control->width()) return false;
  QRect g = control->geometry();
  switch (growth) {
    case TextGrowth::Rightward:
      g.setWidth(need);
      break;
    case TextGrowth::Leftward:
      // Keeps the right edge: a control at x 50 and width 50 needing 80 gets left 20; needing 120
      // its left would be -20, so it is clamped to 0 and the control stays 100 wide.
      g.setLeft(std::max(0, g.right() + 1 - need));
      break;
    case TextGrowth::AboutCentre: {
      // Keeps the old centre, then clamps the left edge to 0..room-need and the width to room: at
      // x 40 and width 40 (centre 60), needing 100 in a room of 150 gives left 10 and width 100;
      // in a room of 80, left 0 and width 80.
      const int centre = g.x() + g.width() / 2;
      g = QRect(std::clamp(centre - need / 2, 0, std::max(0, room - need)), g.y(), std::min(need, room), g.height());
      break;
    }
  }
  control->setGeometry(g);
  return true;
}

TForm::TForm(const std::string& name) : QWidget(nullptr, Qt::Window) {
  setObjectName(QString::fromStdString(name));
  // The layout also carries the menu bar set by SetMenu; zero margins and spacing make the client
  // begin right under it.
  layout_ = new QVBoxLayout(this);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(0);
  client_ = new QWidget(this);
  client_->setObjectName(QStringLiteral("client"));
  layout_->addWidget(client_);
}

TForm::~TForm() = default;

void TForm::SetCaption(const std::string& caption) { setWindowTitle(Q(caption)); }

std::string TForm::Caption() const { return windowTitle().toStdString(); }

void TForm::SetClientSize(int width, int height) {
  // A sizeable form resizes the whole window, adding the menu bar's height so the client keeps the
  // asked height; any other border fixes the client and lets the layout fix the window around it.
  if (border_ == TBorderStyle::bsSizeable) {
    // Releases any minimum left from an earlier fixed size, so the window can make the client
    // smaller.
    client_->setMinimumSize(0, 0);
    const int menu = layout_->menuBar() ? layout_->menuBar()->sizeHint().height() : 0;
    resize(width, height + menu);
  } else {
    client_->setFixedSize(width, height);
    layout_->setSizeConstraint(QLayout::SetFixedSize);
  }
}

void TForm::SetMenu(TMainMenu* menu) { layout_->setMenuBar(menu); }

void TForm::SetBorder(TBorderStyle style, bool minimizeButton, bool maximizeButton) {
  border_ = style;
  // Only the non-sizeable borders customise the title bar, and then the minimise and maximise
  // buttons appear only when asked for.
  Qt::WindowFlags flags = (style == TBorderStyle::bsDialog ? Qt::Dialog : Qt::Window);
  if (style != TBorderStyle::bsSizeable) {
    flags |= Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    if (minimizeButton) flags |= Qt::WindowMinimizeButtonHint;
    if (maximizeButton) flags |= Qt::WindowMaximizeButtonHint;
  }
  setWindowFlags(flags);
}

void TForm::SetPosition(TPosition position, int left, int top) {
  // Only stored here; ShowWindow applies it the first time the form is shown.
  position_ = position;
  designLeft_ = left;
  designTop_ = top;
}

void TForm::DoCreate() { CallHandler(OnCreate, this); }

void TForm::DoShow() { CallHandler(OnShow, this); }

void TForm::DoActivate() { CallHandler(OnActivate, this); }

void TForm::ShowWindow() {
  // Tab chain, fitting and placing run once; a later showing keeps wherever the window was moved.
  if (!shownBefore_) {
    shownBefore_ = true;
    ApplyTabOrder();
    if (border_ != TBorderStyle::bsSizeable) adjustSize();
    if (position_ == TPosition::poScreenCenter) {
      if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        // The larger of hint and current size, so a form bigger than its hint is centred on its
        // real size.
        const QSize size = sizeHint().expandedTo(this->size());
        move(area.center() - QPoint(size.width() / 2, size.height() / 2));
      }
    } else {
      move(designLeft_, designTop_);
    }
  }
  // The show handler runs before the window appears, so what it changes is already in place when
  // the form is first seen.
  DoShow();
  show();
  raise();
  activateWindow();
}

void TForm::SetVisible(bool visible) {
  // Only a real change from hidden to shown reaches ShowWindow and FormShown.
  if (visible == isVisible()) return;
  if (!visible) {
    hide();
    return;
  }
  ShowWindow();
  if (Application) Application->FormShown(this);
}

void TForm::Show() {
  if (isVisible()) {
    raise();
    activateWindow();
    return;
  }
  SetVisible(true);
}

int TForm::ShowModal() {
  BoxRequest request;
  request.kind = BoxKind::ModalForm;
  request.caption = Caption();
  request.window = this;
  // RunBox may answer without running the lambda, at once when terminating or through a test
  // handler, and then the form is never shown.
  return RunBox(request,
                [this] {
                  // Reset so that a result stored by an earlier run cannot stand for this one.
                  modalResult_ = mrNone;
                  setWindowModality(Qt::ApplicationModal);
                  QEventLoop loop;
                  // With the loop set, IsModal is true, so Esc, Return and a close now act as in a
                  // dialog.
                  modalLoop_ = &loop;
                  // While this guard lives, CloseRunningBoxes ends the loop as a Cancel; it
                  // unregisters when the lambda returns.
                  const RunningBox running([this] { SetModalResult(mrCancel); });
                  ShowWindow();
                  loop.exec(QEventLoop::DialogExec);
                  // Cleared before hide, so the form no longer counts as modal when its Hide event
                  // arrives.
                  modalLoop_ = nullptr;
                  hide();
                  setWindowModality(Qt::NonModal);
                  // A loop that ended with no result set reports mrCancel.
                  return BoxReply{modalResult_ == mrNone ? static_cast<int>(mrCancel) : modalResult_, {}};
                })
      .result;
}

void TForm::SetModalResult(int result) {
  modalResult_ = result;
  // mrNone is only recorded; any other result ends a running modal loop, and outside one it is
  // just stored.
  if (modalLoop_ && result != mrNone) modalLoop_->exit();
}

bool TForm::event(QEvent* e) {
  switch (e->type()) {
    case QEvent::WindowActivate:
      if (Application) Application->FormWindowActivated(this);
      break;
    case QEvent::Hide:
      // Spontaneous hides, which come from the window system, are not reported to the application.
      if (!e->spontaneous() && Application) Application->FormHidden(this);
      break;
    default:
      break;
  }
  return QWidget::event(e);
}

void TForm::closeEvent(QCloseEvent* e) {
  // A modal form's close becomes a Cancel that ends its loop; closing the main form terminates the
  // program; any other form just hides.
  if (IsModal()) {
    SetModalResult(mrCancel);
  } else if (Application && Application->MainForm() == this) {
    // Closing the main window ends the program.
    Application->Terminate();
  }
  e->accept();
}

void TForm::keyPressEvent(QKeyEvent* e) {
  // A modal form answers the keys a dialog does: Return presses the focused button,
  // Esc closes it as Cancel.
  if (IsModal()) {
    if (e->key() == Qt::Key_Escape) {
      SetModalResult(mrCancel);
      return;
    }
    if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
      // Return clicks only a focused push button; otherwise the key goes on to QWidget's handling.
      if (auto* button = qobject_cast<QPushButton*>(focusWidget())) {
        button->click();
        return;
      }
    }
  }
  QWidget::keyPressEvent(e);
}

namespace {
void CollectTabChain(QWidget* parent, std::vector<QWidget*>& chain) {
  std::vector<QWidget*> children;
  for (QObject* o : parent->children()) {
    auto* w = qobject_cast<QWidget*>(o);
    // Child windows and controls without a tab order are skipped together with everything inside
    // them.
    if (w && !w->isWindow() && TabOrderOf(w) >= 0) children.push_back(w);
  }
  // The stable sort keeps controls with equal tab orders in their creation order.
  std::stable_sort(children.begin(), children.end(),
                   [](QWidget* a, QWidget* b) { return TabOrderOf(a) < TabOrderOf(b); });
  for (QWidget* w : children) {
    // A control that takes no tab focus stays out of the chain, but its children are still walked,
    // depth first, at its place in the order.
    if (w->focusPolicy() & Qt::TabFocus) chain.push_back(w);
    CollectTabChain(w, chain);
  }
}
}  // namespace

void TForm::ApplyTabOrder() {
  std::vector<QWidget*> chain;
  CollectTabChain(client_, chain);
  for (size_t i = 1; i < chain.size(); ++i) QWidget::setTabOrder(chain[i - 1], chain[i]);
  // Focus starts on the first control of the chain.
  if (!chain.empty()) chain.front()->setFocus(Qt::OtherFocusReason);
}
