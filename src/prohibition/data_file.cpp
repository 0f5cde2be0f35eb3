#include "prohibition/data_file.h"

#include <QLoggingCategory>

#include "platform/forms/application.h"
#include "platform/forms/controls.h"
#include "platform/forms/dialogs.h"
#include "platform/forms/exception.h"
#include "platform/os/files.h"
#include "platform/os/system_dir.h"

namespace prohibition {

namespace {
Q_LOGGING_CATEGORY(lcLocator, "vexlor.locator")

TOpenDialog* g_dialog = nullptr;
const bool* g_located = nullptr;
}  // namespace

void BindDataFile(TOpenDialog* dialog, const bool* located) {
  g_dialog = dialog;
  g_located = located;
}

std::string DataFilePath() { return g_dialog ? g_dialog->FileName : std::string(); }

bool DataFileLocated() { return g_located && *g_located; }

void CreateDataFile(const std::string& path) {
  std::string error;
  if (!os::CreateFileWith(path, kBanner, &error)) throw Exception(FileCreateErrorText(path) + ": " + error);
}

bool RunLocationFlow(TOpenDialog& dialog) {
  for (;;) {
    if (Application->MessageBox("LOCATE DATA FILE", "Initialise Data File Before Proceeding", MB_OKCANCEL) != IDOK) {
      return false;
    }
    // Set again on every pass, so a name typed on an earlier pass is not kept.
    dialog.Title = "Locate DATA File";
    dialog.FileName = "gglobaldata.dat";
    if (!dialog.Execute()) return false;
    if (os::FileExists(dialog.FileName)) return true;  // used as it is: not read, not written
    if (ConfirmationDialog("File Does Not Exist... Create New File?") != mrYes) continue;
    try {
      CreateDataFile(dialog.FileName);
    } catch (const std::exception& e) {
      // Nothing was made: say why and let the user choose again.
      Application->ShowException(e);
      continue;
    }
    NoticeBox("New Data File Created... " + dialog.FileName);
    return true;
  }
}

std::string LocatorPath() { return os::GetSystemDirectory() + "/" + kLocatorName; }

bool WriteLocator(const std::string& dataFilePath) {
  const std::string path = LocatorPath();
  std::string error;
  // Readable by everyone: the companion service reads it.
  if (os::ReplaceFileAtName(path, dataFilePath, 0644, &error)) return true;
  // The box says only "Error in ini File"; without the locator the service never finds
  // the list, so the log keeps which file and why.
  qCWarning(lcLocator, "Cannot write the locator %s: %s", path.c_str(), error.c_str());
  return false;
}

}  // namespace prohibition
