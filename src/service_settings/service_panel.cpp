/*
 * Builds the service-actions controls on a group widget and moves their values between those
 * controls, caller-held members and the settings file beside the data file. Every load and save
 * first resolves that file through SettingsFilePath and does nothing when it cannot. LoadPanel
 * fills the controls first, then the members from the controls, and SaveMembers writes the members
 * alone.
 */
#include "service_settings/service_panel.h"

#include <algorithm>

#include "platform/forms/controls.h"
#include "platform/forms/form.h"
#include "platform/forms/panel_controls.h"
#include "platform/forms/pictures.h"
#include "service_settings/settings_file.h"

namespace service_settings {

ServicePanel BuildServicePanel(QWidget* group) {
  ServicePanel p{};
  p.Label5 = Place(new TLabel(group, "Label5", "Update Datafile from source every ? mins"), 8, 16, 194, 13, -1, 0);
  p.Label5->SetAutoSize(true);

  p.CSpinEdit1 = Place(new TCSpinEdit(group, "CSpinEdit1", 15, 360000, 15), 8, 32, 81, 22, 2, 4);
  // Shown until LoadPanel replaces it with the file's value.
  p.CSpinEdit1->SetValue(60);

  p.Service_Idle_Secs = Place(new TStaticText(group, "Service_Idle_Secs", "Service Idle Secs"), 80, 64, 87, 17, 1, 0);
  p.Service_Idle_Secs->setAlignment(Qt::AlignRight | Qt::AlignVCenter);

  p.ReadIdleTrackBar = Place(new TTrackBar(group, "ReadIdleTrackBar"), 3, 80, 158, 25, 3, 4);
  // The same 5..60 bounds ParseSettings holds [TIME] time within.
  p.ReadIdleTrackBar->setRange(5, 60);
  p.ReadIdleTrackBar->setTickPosition(QSlider::TicksBelow);
  p.ReadIdleTrackBar->setTickInterval(5);
  p.ReadIdleTrackBar->setSingleStep(1);
  p.ReadIdleTrackBar->setPageStep(2);
  // 15 matches the "15" StaticText1 starts with. Nothing here updates that text when the bar
  // moves.
  p.ReadIdleTrackBar->setValue(15);
  p.ReadIdleTrackBar->SetSelStart(5);
  p.ReadIdleTrackBar->SetSelEnd(60);
  p.ReadIdleTrackBar->SetThumbLength(12);
  p.ReadIdleTrackBar->SetBorderWidth(2);

  p.StaticText1 = Place(new TStaticText(group, "StaticText1", "15"), 168, 80, 33, 17, 0, 4);
  p.StaticText1->setAlignment(Qt::AlignCenter);
  p.StaticText1->setFrameStyle(QFrame::Panel | QFrame::Sunken);
  p.StaticText1->setAutoFillBackground(true);
  QPalette white = p.StaticText1->palette();
  white.setColor(QPalette::Window, Qt::white);
  white.setColor(QPalette::WindowText, Qt::black);
  p.StaticText1->setPalette(white);
  QFont bold = DefaultFont(13);
  bold.setBold(true);
  p.StaticText1->setFont(bold);

  p.CheckBox1 = Place(new TCheckBox(group, "CheckBox1", "Enable messages"), 6, 124, 97, 17, 6, 0);
  // Called after Place, so the size fitted to the text replaces the placed width.
  FitToText(p.CheckBox1, TextGrowth::Rightward);
  // Its text is right-aligned: it grows leftwards.
  FitToText(p.Service_Idle_Secs, TextGrowth::Leftward);

  // Index 0 is "Log Off User" and index 1 is "Close Illegal Program".
  p.ActionTypeCB =
      Place(new TComboBox(group, "ActionTypeCB", {"Log Off User", "Close Illegal Program"}, "Set Action Type"), 6, 152,
            145, 21, 4, 4);
  p.ActionTypeCB->SetItemHeight(13);

  p.Set_Actions = Place(new TButton(group, "Set_Actions", "Set Actions"), 159, 155, 75, 17, 5, 4);
  return p;
}

void LoadPanel(const ServicePanel& p, const std::string& dataFilePath, const SettingsMembers& m) {
  const std::optional<std::string> file = SettingsFilePath(dataFilePath);
  if (!file) return;  // no folder to find the file in: nothing is read
  // Each member takes the control's value rather than the file's number, so it holds whatever the
  // control accepted.
  p.ReadIdleTrackBar->SetPosition(static_cast<std::int32_t>(ReadIdleSeconds(*file)));
  *m.idleSeconds = p.ReadIdleTrackBar->Position();
  p.ActionTypeCB->SetItemIndex(static_cast<std::int32_t>(ReadActionIndex(*file)));
  *m.actionIndex = p.ActionTypeCB->ItemIndex();
  // The file holds seconds while the spin edit shows minutes, hence the conversion.
  p.CSpinEdit1->SetValue(SecondsToMinutes(ReadUpdateSeconds(*file)));
  *m.updateMinutes = p.CSpinEdit1->Value();
  p.CheckBox1->SetState(static_cast<std::int32_t>(ReadMessageFlag(*file)));
  *m.messageFlag = p.CheckBox1->State();
}

// Rereads only the action into the combo box and leaves the members as they are.
void ShowStoredAction(const ServicePanel& p, const std::string& dataFilePath) {
  const std::optional<std::string> file = SettingsFilePath(dataFilePath);
  if (!file) return;
  p.ActionTypeCB->SetItemIndex(ReReadAction(*file));
}

// Reads the members, not the controls, so a value changed on a control reaches the file only once
// it has been copied into its member.
void SaveMembers(const std::string& dataFilePath, const SettingsMembers& m) {
  const std::optional<std::string> file = SettingsFilePath(dataFilePath);
  if (!file) return;
  // This is service_settings' Settings, filled in the order idle seconds, action index, update
  // minutes, message flag.
  SaveSettings(*file, Settings{*m.idleSeconds, *m.actionIndex, *m.updateMinutes, *m.messageFlag});
}

}  // namespace service_settings
