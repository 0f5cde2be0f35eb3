#pragma once
// The main window: the window list with its tool bar, the Service Actions panel, the
// buttons, the menus and the status bar; the first-activation gate; the exits.
#include <QTimer>
#include <cstdint>

#include "platform/forms/controls.h"
#include "platform/forms/form.h"
#include "platform/forms/listbox.h"
#include "platform/forms/panel_controls.h"
#include "service_settings/service_panel.h"

class TKestan_Main : public TForm {
 public:
  TKestan_Main();

  // The components of the form description, in its order.
  TMainMenu* MainMenu1;
  TMenuItem* File1;
  TMenuItem* New1;
  TMenuItem* Exit1;
  TMenuItem* N1;
  TMenuItem* Help1;
  TMenuItem* About1;
  TPanel* Panel1;
  TSpeedButton* SpeedButton1;
  TSpeedButton* SpeedButton2;
  TListBox* ListBox1;
  TMenuItem* Refresh1;
  TLabel* Label2;
  TLabel* Label3;
  TLabel* Label4;
  TBevel* Bevel1;
  TButton* OKBtn;
  TOpenDialog* OpenDialog;
  TStatusBar* StatusBar1;
  TMenuItem* New;
  TMenuItem* Help2;
  TButton* Button1;
  TImage* Image1;
  TLabel* Label1;
  TGroupBox* GroupBox1;
  TTrackBar* ReadIdleTrackBar;
  TComboBox* ActionTypeCB;
  TButton* Set_Actions;
  TStaticText* StaticText1;
  TStaticText* Service_Idle_Secs;
  TCSpinEdit* CSpinEdit1;
  TLabel* Label5;
  TCheckBox* CheckBox1;

  // The settings members, in step with the Service Actions panel.
  std::int32_t IdleSeconds = 0;
  std::int32_t ActionIndex = 0;
  std::int32_t UpdateMinutes = 0;
  std::int32_t MessageFlag = 0;

  // Clear until the first activation has located the data file.
  bool Located = false;

  void FormCreate(TObject* Sender);
  void FormShow(TObject* Sender);
  void FormActivate(TObject* Sender);
  void Update_Ini_FileClick(TObject* Sender);
  void ListBox1Click(TObject* Sender);
  void Button1Click(TObject* Sender);
  void SpeedButton1Click(TObject* Sender);
  void SpeedButton2Click(TObject* Sender);
  void Help2Click(TObject* Sender);
  void About1Click(TObject* Sender);
  void New1Click(TObject* Sender);
  void Refresh1Click(TObject* Sender);
  void Exit1Click(TObject* Sender);
  void OKBtnClick(TObject* Sender);
  void ReadIdleTrackBarChange(TObject* Sender);
  void ReadIdleTrackBarEnter(TObject* Sender);
  void ActionTypeCBChange(TObject* Sender);
  void ActionTypeCBEnter(TObject* Sender);
  void CSpinEdit1Change(TObject* Sender);
  void CheckBox1Click(TObject* Sender);
  void Set_ActionsClick(TObject* Sender);

 private:
  service_settings::ServicePanel Panel() const;
  service_settings::SettingsMembers Members();

  // Brings the status bar's prompt back after it showed the data file path.
  QTimer promptTimer_;
};

extern TKestan_Main* Kestan_Main;

// Set when the program starts, cleared at the main window's first show.
extern int FirstShow;

inline constexpr const char* kStatusPrompt = "Select a process to ADD or DELETE from Data File";
// How long the status bar shows the data file path.
inline constexpr int kPathShownMs = 3000;
