/*
 * Builds the main form: menus, a tool bar with refresh and kill buttons, the window list, the
 * Service Actions panel, buttons and a status bar, each handler forwarding to a member. FormCreate
 * fills the list and clears Located; each FormActivate runs the data-file location flow until it
 * succeeds, then writes the locator and loads the panel's settings. The four settings members are
 * linked to the panel: handlers update them, LoadPanel fills them, and Set_Actions saves them
 * through the pointers Members returns. The prohibition code reads the dialog's file name and
 * Located through BindDataFile.
 */
#include "app/kestan_main.h"

#include "about/another.h"
#include "list_core/window_line.h"
#include "platform/forms/dialogs.h"
#include "platform/forms/pictures.h"
#include "prohibition/data_file.h"
#include "prohibition/entries.h"
#include "prohibition/entries_floater.h"
#include "windows_list/process_kill.h"
#include "windows_list/window_list.h"

TKestan_Main* Kestan_Main = nullptr;
// Starts at 1 and is cleared by the first FormShow, so the hint line is added only once per run.
int FirstShow = 1;

namespace {

// Match the widths of the panel and status bar, whose bottom edge is 426 + 19 = 445.
constexpr int kClientWidth = 497;
constexpr int kClientHeight = 445;

}  // namespace

TKestan_Main::TKestan_Main() : TForm("Kestan_Main") {
  SetCaption("Vexlor");
  SetBorder(TBorderStyle::bsSingle, true, true);
  SetPosition(TPosition::poScreenCenter);
  SetDesignVisible(true);
  SetHelpFile("../help/kestan.hlp");
  setFont(DefaultFont(11));
  setWindowIcon(PictureIcon(QStringLiteral(":/pictures/vexlor.svg")));
  QWidget* client = Client();

  MainMenu1 = new TMainMenu(this, "MainMenu1");
  SetMenu(MainMenu1);
  File1 = new TMenuItem(MainMenu1, "File1", "&File");
  New = new TMenuItem(File1, "New", "New");
  // "New" has no handler and stays disabled.
  New->SetEnabled(false);
  New1 = new TMenuItem(File1, "New1", "&List Pids...");
  Refresh1 = new TMenuItem(File1, "Refresh1", "&Refresh List");
  Refresh1->SetEnabled(false);
  N1 = new TMenuItem(File1, "N1", "-");
  Exit1 = new TMenuItem(File1, "Exit1", "E&xit");
  Help1 = new TMenuItem(MainMenu1, "Help1", "&Help");
  Help2 = new TMenuItem(Help1, "Help2", "&Help");
  About1 = new TMenuItem(Help1, "About1", "&About...");
  SetClientSize(kClientWidth, kClientHeight);

  Panel1 = Place(new TPanel(client, "Panel1"), 0, 0, 497, 25);
  SetTabOrder(Panel1, 0);
  SetHelpContext(Panel1, 2);
  SpeedButton2 = Place(new TSpeedButton(Panel1, "SpeedButton2"), 6, 1, 25, 25);
  SpeedButton2->SetHint("Refresh  WIndow");
  SpeedButton2->setIcon(PictureIcon(QStringLiteral(":/pictures/refresh.svg")));
  SpeedButton2->setIconSize(QSize(20, 20));
  SpeedButton1 = Place(new TSpeedButton(Panel1, "SpeedButton1"), 38, 1, 25, 25);
  SpeedButton1->SetHint("Kill Selected PID");
  SpeedButton1->setIcon(PictureIcon(QStringLiteral(":/pictures/kill.svg")));
  SpeedButton1->setIconSize(QSize(20, 20));
  // Disabled until a list line is clicked; ListBox1Click enables it.
  SpeedButton1->setEnabled(false);

  Bevel1 = Place(new TBevel(client, "Bevel1"), 0, 25, 497, 9);
  QPalette black = palette();
  black.setColor(QPalette::WindowText, Qt::black);
  Label2 = Place(new TLabel(client, "Label2", "PID"), 8, 36, 18, 13);
  Label4 = Place(new TLabel(client, "Label4", "Caption of Window"), 192, 36, 90, 13);
  Label3 = Place(new TLabel(client, "Label3", "Window Class Name"), 382, 36, 98, 13);
  for (TLabel* l : {Label2, Label4, Label3}) {
    l->setPalette(black);
    l->SetAutoSize(true);
  }

  ListBox1 = Place(new TListBox(client, "ListBox1"), 8, 48, 481, 177);
  ListBox1->setFont(DefaultFont(8));
  QPalette blue = ListBox1->palette();
  blue.setColor(QPalette::Text, Qt::blue);
  ListBox1->setPalette(blue);
  ListBox1->SetItemHeight(13);
  ListBox1->SetTabWidth(125);
  SetTabOrder(ListBox1, 1);
  SetHelpContext(ListBox1, 3);

  GroupBox1 = Place(new TGroupBox(client, "GroupBox1", "Service Actions"), 8, 232, 241, 183);
  SetTabOrder(GroupBox1, 2);
  SetHelpContext(GroupBox1, 4);
  // The builder creates the group's controls; the form keeps a pointer to each, and Panel() later
  // rebuilds the same struct from them.
  const service_settings::ServicePanel panel = service_settings::BuildServicePanel(GroupBox1);
  ReadIdleTrackBar = panel.ReadIdleTrackBar;
  ActionTypeCB = panel.ActionTypeCB;
  Set_Actions = panel.Set_Actions;
  StaticText1 = panel.StaticText1;
  Service_Idle_Secs = panel.Service_Idle_Secs;
  CSpinEdit1 = panel.CSpinEdit1;
  Label5 = panel.Label5;
  CheckBox1 = panel.CheckBox1;

  Button1 = Place(new TButton(client, "Button1", "Data File Contents"), 264, 288, 121, 25);
  SetTabOrder(Button1, 3);
  SetHelpContext(Button1, 1);
  OKBtn = Place(new TButton(client, "OKBtn", "Close"), 280, 328, 89, 25);
  SetTabOrder(OKBtn, 5);
  SetHelpContext(OKBtn, 1);

  Image1 = Place(new TImage(client, "Image1"), 400, 288, 73, 73);
  Image1->SetPicture(RenderPicture(QStringLiteral(":/pictures/decoration.svg"), QSize(130, 122)));
  Label1 = Place(new TLabel(client, "Label1", "vexlor.test"), 392, 368, 85, 13);
  Label1->setAlignment(Qt::AlignHCenter | Qt::AlignTop);

  StatusBar1 = Place(new TStatusBar(client, "StatusBar1"), 0, 426, 497, 19);
  StatusBar1->SetSimpleText(kStatusPrompt);

  OpenDialog = new TOpenDialog(this, "OpenDialog");
  OpenDialog->Filter = "Data files|*.dat";
  OpenDialog->DefaultExt = "dat";
  // The prohibition list reads the data file path and the located flag from here.
  prohibition::BindDataFile(OpenDialog, &Located);

  // Single shot, so the prompt returns once; starting it again while it runs restarts the
  // countdown.
  promptTimer_.setSingleShot(true);
  promptTimer_.setInterval(kPathShownMs);
  QObject::connect(&promptTimer_, &QTimer::timeout, this, [this] { StatusBar1->SetSimpleText(kStatusPrompt); });

  // Each event is a lambda capturing this that forwards to the member of the same name.
  OnCreate = [this](TObject* s) { FormCreate(s); };
  OnShow = [this](TObject* s) { FormShow(s); };
  OnActivate = [this](TObject* s) { FormActivate(s); };
  SpeedButton1->OnClick = [this](TObject* s) { SpeedButton1Click(s); };
  SpeedButton2->OnClick = [this](TObject* s) { SpeedButton2Click(s); };
  Help2->OnClick = [this](TObject* s) { Help2Click(s); };
  About1->OnClick = [this](TObject* s) { About1Click(s); };
  ListBox1->OnClick = [this](TObject* s) { ListBox1Click(s); };
  Button1->OnClick = [this](TObject* s) { Button1Click(s); };
  ReadIdleTrackBar->OnChange = [this](TObject* s) { ReadIdleTrackBarChange(s); };
  ReadIdleTrackBar->OnEnter = [this](TObject* s) { ReadIdleTrackBarEnter(s); };
  ActionTypeCB->OnChange = [this](TObject* s) { ActionTypeCBChange(s); };
  ActionTypeCB->OnEnter = [this](TObject* s) { ActionTypeCBEnter(s); };
  CSpinEdit1->OnChange = [this](TObject* s) { CSpinEdit1Change(s); };
  CheckBox1->OnClick = [this](TObject* s) { CheckBox1Click(s); };
  Set_Actions->OnClick = [this](TObject* s) { Set_ActionsClick(s); };
  New1->OnClick = [this](TObject* s) { New1Click(s); };
  Refresh1->OnClick = [this](TObject* s) { Refresh1Click(s); };
  Exit1->OnClick = [this](TObject* s) { Exit1Click(s); };
  OKBtn->OnClick = [this](TObject* s) { OKBtnClick(s); };
}

void TKestan_Main::FormCreate(TObject*) {
  // Cleared here so the next activation runs the location flow.
  Located = false;
  windows_list::FillWindowList(*ListBox1);
  SpeedButton2->setEnabled(true);
  SpeedButton1->setEnabled(false);
}

void TKestan_Main::FormShow(TObject*) {
  if (FirstShow) {
    FirstShow = 0;
    ListBox1->Items->Add(std::string(windows_list::kHintLine));
  }
}

void TKestan_Main::FormActivate(TObject*) {
  // Once located, every later activation returns here.
  if (Located) return;
  try {
    // A false result ends the program instead of showing a form with no data file.
    if (!prohibition::RunLocationFlow(*OpenDialog)) {
      Application->Terminate();
      return;
    }
    // Order: the locator is written, then Located is set, then settings load; a failed write shows
    // a notice but still counts as located, while an exception before this leaves Located false so
    // the flow runs again next activation.
    Update_Ini_FileClick(nullptr);
    Located = true;
    service_settings::LoadPanel(Panel(), OpenDialog->FileName, Members());
  } catch (...) {
    Application->HandleException();
  }
}

void TKestan_Main::Update_Ini_FileClick(TObject*) {
  // A locator not written means the companion service never finds the list: say so.
  bool written = false;
  // An exception counts as not written, so it shows the same notice.
  try {
    written = prohibition::WriteLocator(OpenDialog->FileName);
  } catch (...) {
  }
  if (!written) NoticeBox("Error in ini File");
}

void TKestan_Main::ListBox1Click(TObject*) {
  SpeedButton1->setEnabled(true);
  prohibition::OfferSelectedWindowLine(*ListBox1);
}

void TKestan_Main::Button1Click(TObject*) {
  Entries_Kestan->FormCreate(this);
  StatusBar1->SetSimpleText(OpenDialog->FileName);
  // The path stays for kPathShownMs (3000 ms), then the timer restores the prompt.
  promptTimer_.start();
}

// The kill button is passed so the refresh can set its state.
void TKestan_Main::SpeedButton2Click(TObject*) { windows_list::RefreshWindowList(*ListBox1, *SpeedButton1); }

void TKestan_Main::SpeedButton1Click(TObject*) { windows_list::KillSelectedProcess(*ListBox1); }

void TKestan_Main::Help2Click(TObject*) { about::ShowHelpContents(); }

void TKestan_Main::About1Click(TObject*) { about::ShowAbout(); }

// "List Pids..." and "Refresh List" both repeat the refresh button.
void TKestan_Main::New1Click(TObject*) { SpeedButton2Click(nullptr); }

void TKestan_Main::Refresh1Click(TObject*) { SpeedButton2Click(nullptr); }

void TKestan_Main::Exit1Click(TObject*) { Application->Terminate(); }

void TKestan_Main::OKBtnClick(TObject*) { Application->Terminate(); }

service_settings::ServicePanel TKestan_Main::Panel() const {
  // Aggregate initialisation, so this order must follow ServicePanel's member order.
  return {Label5, CSpinEdit1, Service_Idle_Secs, ReadIdleTrackBar, StaticText1, CheckBox1, ActionTypeCB, Set_Actions};
}

service_settings::SettingsMembers TKestan_Main::Members() {
  // Pointers into this form, so LoadPanel writes the settings and SaveMembers reads them in place.
  return {&IdleSeconds, &ActionIndex, &UpdateMinutes, &MessageFlag};
}

// Change and Enter take the same value in opposite order; both leave IdleSeconds equal to the
// caption.
void TKestan_Main::ReadIdleTrackBarChange(TObject*) {
  StaticText1->SetCaption(std::to_string(ReadIdleTrackBar->Position()));
  IdleSeconds = ReadIdleTrackBar->Position();
}

void TKestan_Main::ReadIdleTrackBarEnter(TObject*) {
  IdleSeconds = ReadIdleTrackBar->Position();
  StaticText1->SetCaption(std::to_string(IdleSeconds));
}

void TKestan_Main::ActionTypeCBChange(TObject*) {
  const int index = ActionTypeCB->ItemIndex();
  // Only indexes 0 and 1 are stored; any other index, including -1 for no selection, leaves
  // ActionIndex unchanged.
  if (index == 0 || index == 1) ActionIndex = index;
}

void TKestan_Main::ActionTypeCBEnter(TObject*) { service_settings::ShowStoredAction(Panel(), OpenDialog->FileName); }

void TKestan_Main::CSpinEdit1Change(TObject*) { UpdateMinutes = CSpinEdit1->Value(); }

// The check state is stored as 1 or 0.
void TKestan_Main::CheckBox1Click(TObject*) { MessageFlag = CheckBox1->Checked() ? 1 : 0; }

void TKestan_Main::Set_ActionsClick(TObject*) { service_settings::SaveMembers(OpenDialog->FileName, Members()); }
