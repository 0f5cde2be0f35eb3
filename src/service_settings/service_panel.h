#pragma once
// The Service Actions panel: its controls in the main window's group box, the load that
// fills them from the settings file, and the settings members they keep in step.
#include <cstdint>
#include <string>

class QWidget;
class TButton;
class TCheckBox;
class TComboBox;
class TCSpinEdit;
class TLabel;
class TStaticText;
class TTrackBar;

namespace service_settings {

struct ServicePanel {
  TLabel* Label5;
  TCSpinEdit* CSpinEdit1;
  TStaticText* Service_Idle_Secs;
  TTrackBar* ReadIdleTrackBar;
  TStaticText* StaticText1;
  TCheckBox* CheckBox1;
  TComboBox* ActionTypeCB;
  TButton* Set_Actions;
};

// The main window's settings members, which only the panel's events change.
struct SettingsMembers {
  std::int32_t* idleSeconds;
  std::int32_t* actionIndex;
  std::int32_t* updateMinutes;
  std::int32_t* messageFlag;
};

// Makes the panel's controls in `group`, at their places, with their ranges and tab order.
ServicePanel BuildServicePanel(QWidget* group);

// Fills the panel from the settings file beside the data file; each read is applied,
// through the controls' own rules, before the next is made.
void LoadPanel(const ServicePanel& panel, const std::string& dataFilePath, const SettingsMembers& members);

// The action re-read on entering the combo box: it shows the stored action.
void ShowStoredAction(const ServicePanel& panel, const std::string& dataFilePath);

// "Set Actions": the members, written to the settings file.
void SaveMembers(const std::string& dataFilePath, const SettingsMembers& members);

}  // namespace service_settings
